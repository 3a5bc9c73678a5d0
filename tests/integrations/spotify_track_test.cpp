// The pure parts of the Spotify watcher: the track as the island shows it, the JSON forms, which
// bus name is Spotify, the artwork signatures and the numbers of the playback actions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/integrations/spotify_track.h"

namespace {

// The title is trimmed first, then cut at the first " - " and at closed brackets. " - Remaster"
// becomes "- Remaster" by trimming and then has no " - " left to cut at. A title that would end up
// empty, such as "(Interlude)", stays whole, and so does one whose bracket is never closed.
// Trimming also takes Unicode spaces.
TEST(SpotifyTrack, CleansTitles) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Song - 2011 Remaster", "Song"},
      {"Song (feat. B) [Live]", "Song"},
      {"(Interlude)", "(Interlude)"},
      {"Song (Live", "Song (Live"},
      {"  Song  ", "Song"},
      {"\u00a0Song\u2003", "Song"},
      {" - Remaster", "- Remaster"},
      {"A - B - C", "A"},
  };
  for (const auto& c : cases) {
    auto t = build_spotify_track(c.in, "Artist", "Album", 10);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->title, c.out) << c.in;
  }
}

// The cut ignores case and needs text before the "feat.", so "feat. B" alone stays. "featuring" is
// no match, and neither is a comma. The last case shows that a non-ASCII letter whose length does
// not change still allows the cut.
TEST(SpotifyTrack, CleansArtists) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"A feat. B", "A"},
      {"A FT. B", "A"},
      {"A Feat. B", "A"},
      {"A featuring B", "A featuring B"},
      {"feat. B", "feat. B"},
      {"  A ft. B  ", "A"},
      {"A, B", "A, B"},
      // Lower-casing İ changes its length: no cut then.
      {"\u0130 feat. B", "\u0130 feat. B"},
      {"Ä feat. B", "Ä"},
  };
  for (const auto& c : cases) {
    auto t = build_spotify_track("Song", c.in, "Album", 10);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->artist, c.out) << c.in;
  }
}

TEST(SpotifyTrack, IdsHashTheTrimmedTextsBeforeTheCleanUp) {
  auto song = build_spotify_track("Song", "A", "Album", 200);
  // Differs from the first track by outer spaces and duration, so an equal id shows that neither
  // counts.
  auto again = build_spotify_track(" Song ", "A ", " Album", 100);
  // Cleans up to the same title but keeps its own id, because the hash takes the text before the
  // cut.
  auto remaster = build_spotify_track("Song - Remastered", "A", "Album", 200);
  // A blank artist makes this an ad, with a different id prefix.
  auto ad = build_spotify_track("Advertisement", " ", "", 30);
  ASSERT_TRUE(song && again && remaster && ad);
  EXPECT_EQ(song->id, again->id);
  EXPECT_NE(song->id, remaster->id);
  EXPECT_EQ(song->title, remaster->title);
  EXPECT_EQ(song->id.substr(0, 14), "spotify:track:");
  // The prefix has 14 characters, followed by 16 hex digits. The artwork key reuses those digits.
  EXPECT_EQ(song->id.size(), 14u + 16);
  EXPECT_EQ(*song->artUrl, "smtc:" + song->id.substr(14));
  EXPECT_EQ(ad->id.substr(0, 11), "spotify:ad:");
  EXPECT_EQ(ad->artist, "");
  // FNV-1a 64 of "A\x1f" "Album\x1f" "Song".
  uint64_t h = 0xcbf29ce484222325ull;
  // The literals are split because a hex escape runs on over following hex digits: joined, "\x1fA"
  // would be read as one escape. The hashed order is artist, album, title, with a separator after
  // the first two.
  for (unsigned char ch : std::string("A\x1f" "Album\x1f" "Song")) h = (h ^ ch) * 0x100000001b3ull;
  // Sixteen digits and the closing NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(song->id, std::string("spotify:track:") + hex);
  // "Song " trims to "Song", so in that round the changed album alone must give a new id.
  for (const char* other : {"Song2", "Song "}) {
    auto t = build_spotify_track(other, "A", "Albun", 1);
    EXPECT_NE(t->id, song->id);
  }
}

// Tabs and the wide Unicode space count as blank, so such a title gives no track. A duration of -5
// becomes 0.
TEST(SpotifyTrack, NoTrackWithoutATitleAndNoNegativeDuration) {
  EXPECT_FALSE(build_spotify_track("", "A", "B", 10));
  EXPECT_FALSE(build_spotify_track(" \t\u3000", "A", "B", 10));
  EXPECT_EQ(build_spotify_track("S", "", "", -5)->duration, 0);
}

TEST(SpotifyTrack, JsonKeepsTheKeyOrderAndWritesNonFiniteNumbersAsNull) {
  SpotifyState s;
  s.track = build_spotify_track("Song", "A", "B", 200);
  // JSON has no infinity, so this must come out as null and not as an invalid number.
  s.positionAt = std::numeric_limits<double>::infinity();
  const Json j = spotify_state_json(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "installed", "track", "playing", "position", "positionAt",
                                            "shuffle", "repeat", "volume"}));
  std::vector<std::string> track_keys;
  for (auto it = j["track"].begin(); it != j["track"].end(); ++it) track_keys.push_back(it.key());
  EXPECT_EQ(track_keys, (std::vector<std::string>{"id", "title", "artist", "album", "duration", "artUrl"}));
  EXPECT_TRUE(j["positionAt"].is_null());
  EXPECT_TRUE(j["volume"].is_number_integer());
  EXPECT_EQ(spotify_state_json(SpotifyState{}).dump(),
            R"({"running":false,"installed":false,"track":null,"playing":false,"position":0.0,"positionAt":0.0,)"
            R"("shuffle":false,"repeat":false,"volume":50})");
}

// The part after the player prefix must be "spotify" as a whole, in any case: "spotifyd" fails,
// and so does the right name under another prefix.
TEST(SpotifyTrack, PicksTheFirstSortedPlayerNamedSpotify) {
  EXPECT_EQ(pick_spotify_player({"org.mpris.MediaPlayer2.vlc", "org.mpris.MediaPlayer2.spotifyd",
                                 "org.mpris.MediaPlayer2.Spotify"}),
            "org.mpris.MediaPlayer2.Spotify");
  EXPECT_EQ(pick_spotify_player({"org.mpris.MediaPlayer2.chromium.instance7", "org.mpris.MediaPlayer2.spotify"}),
            "org.mpris.MediaPlayer2.spotify");
  EXPECT_FALSE(pick_spotify_player({"org.mpris.MediaPlayer2.vlc", "org.example.spotify"}));
  EXPECT_FALSE(pick_spotify_player({}));
}

// Byte strings holding a NUL are built with an explicit length, since a plain literal would end
// there. WebP needs 12 bytes: "RIFF", four size bytes that may be anything, then "WEBP". One byte
// short of a signature is no match.
TEST(SpotifyTrack, KnowsTheArtworkSignatures) {
  const struct {
    std::string bytes;
    std::optional<std::string> type;
  } cases[] = {
      {std::string("\xFF\xD8\xFF", 3), "image/jpeg"},
      {std::string("\xFF\xD8", 2), std::nullopt},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"RIFF\x10\0\0\0WEBP", std::nullopt},  // cut at the NUL: too short
      {std::string("RIFF\x10\0\0\0WEBP", 12), "image/webp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF88a", std::nullopt},
      {"BM\x36\x00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(artwork_image_type(c.bytes), c.type) << c.bytes;
}

TEST(SpotifyTrack, SeekTargetsAndVolumes) {
  auto track = build_spotify_track("S", "A", "B", 200);
  auto short_track = build_spotify_track("S", "A", "B", 0.5);
  EXPECT_EQ(spotify_seek_target(track, 30), 30);
  // The target is held between 0 and one second before the end: 500 in a 200-second song becomes
  // 199. For the half-second song that upper end would be -0.5, and the result is 0.
  EXPECT_EQ(spotify_seek_target(track, 500), 199);
  EXPECT_EQ(spotify_seek_target(track, -3), 0);
  EXPECT_EQ(spotify_seek_target(track, std::nan("")), 0);
  EXPECT_EQ(spotify_seek_target(short_track, 10), 0);
  EXPECT_EQ(spotify_seek_target(std::nullopt, 30), 0);
  EXPECT_EQ(seconds_to_micros(199), 199'000'000);
  // Fractions of a microsecond are cut off, not rounded: 1'999'999.9 gives 1'999'999.
  EXPECT_EQ(seconds_to_micros(1.9999999), 1'999'999);
  // Too large for 64 bits, so it stops at the maximum instead of overflowing.
  EXPECT_EQ(seconds_to_micros(1e300), std::numeric_limits<int64_t>::max());
  // Halves round up, and the result is held between 0 and 100.
  EXPECT_EQ(volume_percent(37.5), 38);
  EXPECT_EQ(volume_percent(45.6), 46);
  EXPECT_EQ(volume_percent(150), 100);
  EXPECT_EQ(volume_percent(-5), 0);
  EXPECT_EQ(volume_percent(0.5), 1);
}

}  // namespace
