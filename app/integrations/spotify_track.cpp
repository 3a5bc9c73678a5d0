/*
 * Turns raw player metadata and action values into what the island shows and the player accepts,
 * without touching the bus or shared state. Track texts are trimmed first, then hashed into the id
 * and artwork key, and only then cleaned for display, so the clean-up never affects identity. The
 * JSON builders turn non-finite numbers into null, and the numeric helpers limit their input
 * before any cast to an integer.
 */
#include "app/integrations/spotify_track.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/foundation/config_file.h"
#include "app/foundation/util.h"

namespace {

// JSON has no form for NaN or infinity.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Unicode white space off both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // A negative code point marks malformed UTF-8. Trimming stops there, so broken bytes stay in
    // the text.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Cuts at the first " - ", then strips bracketed endings one by one: "Song (Live) [Mono] - 2011
// Remaster" becomes "Song (Live) [Mono]", then "Song (Live)", then "Song". A title that is all
// brackets, such as "(Intro)", stays whole because nothing would be left before the bracket.
std::string clean_title(std::string_view trimmed) {
  std::string_view t = trimmed;
  if (auto dash = t.find(" - "); dash != std::string_view::npos) t = t.substr(0, dash);
  for (;;) {
    t = trim_unicode(t);
    if (t.empty()) break;
    const char close = t.back();
    if (close != ')' && close != ']') break;
    const auto open = t.rfind(close == ')' ? '(' : '[');
    if (open == std::string_view::npos) break;
    const auto before = trim_unicode(t.substr(0, open));
    if (before.empty()) break;
    t = before;
  }
  t = trim_unicode(t);
  return std::string(t.empty() ? trimmed : t);
}

bool is_char_boundary(std::string_view text, size_t p) {
  // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character. The end of
  // the text counts as a boundary too.
  return p >= text.size() || (static_cast<uint8_t>(text[p]) & 0xC0) != 0x80;
}

// Drops guest artists: "Anna Feat. Ben" becomes "Anna". The search runs on a lower-cased copy,
// made with the root locale so that the user's language does not alter the result.
std::string clean_artist(std::string_view trimmed) {
  if (trimmed.empty()) return {};
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  // The offset found in the lower-cased copy is used to cut the original. Lower-casing can change
  // the byte length, and then offsets no longer match, so the artist is left as it is.
  if (lower.size() != trimmed.size()) return std::string(trimmed);
  for (std::string_view pattern : {" feat.", " ft."}) {
    const auto p = lower.find(pattern);
    // Equal total size can still hide one character that grew and another that shrank, so the cut
    // must also fall on a character boundary.
    if (p == std::string::npos || !is_char_boundary(trimmed, p)) continue;
    const auto cut = trim_unicode(trimmed.substr(0, p));
    return std::string(cut.empty() ? trimmed : cut);
  }
  return std::string(trimmed);
}

}  // namespace

Json spotify_track_json(const SpotifyTrack& track) {
  Json j = Json::object();
  j["id"] = track.id;
  j["title"] = track.title;
  j["artist"] = track.artist;
  j["album"] = track.album;
  j["duration"] = number_or_null(track.duration);
  j["artUrl"] = track.artUrl ? Json(*track.artUrl) : Json(nullptr);
  return j;
}

Json spotify_state_json(const SpotifyState& state) {
  Json j = Json::object();
  j["running"] = state.running;
  j["installed"] = state.installed;
  j["track"] = state.track ? spotify_track_json(*state.track) : Json(nullptr);
  j["playing"] = state.playing;
  j["position"] = number_or_null(state.position);
  j["positionAt"] = number_or_null(state.positionAt);
  j["shuffle"] = state.shuffle;
  j["repeat"] = state.repeat;
  j["volume"] = state.volume;
  return j;
}

Json spotify_artwork_json(const SpotifyArtwork& artwork) {
  Json j = Json::object();
  j["artUrl"] = artwork.artUrl;
  j["dataUrl"] = artwork.dataUrl;
  return j;
}

std::optional<SpotifyTrack> build_spotify_track(std::string_view title, std::string_view artist,
                                                std::string_view album, double seconds) {
  const auto t = trim_unicode(title);
  const auto a = trim_unicode(artist);
  const auto b = trim_unicode(album);
  if (t.empty()) return std::nullopt;
  std::string keyed;
  // The separator keeps field borders in the hash; without it "ab" + "c" and "a" + "bc" would give
  // the same key.
  keyed.append(a).append("\x1f").append(b).append("\x1f").append(t);
  const std::string hash = fnv1a_hex(keyed);
  SpotifyTrack track;
  // A title with neither artist nor album is taken for an advertisement.
  track.id = std::string("spotify:") + (a.empty() && b.empty() ? "ad" : "track") + ":" + hash;
  track.title = clean_title(t);
  track.artist = clean_artist(a);
  track.album = std::string(b);
  // Negative and NaN durations fail the comparison and become 0.
  track.duration = seconds > 0 ? seconds : 0;
  track.artUrl = "smtc:" + hash;
  return track;
}

std::optional<std::string> pick_spotify_player(std::vector<std::string> names) {
  constexpr std::string_view kPrefix = "org.mpris.MediaPlayer2.";
  // Sorting makes the choice independent of the order in which the names arrive.
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    if (!name.starts_with(kPrefix)) continue;
    if (ascii_lower(std::string_view(name).substr(kPrefix.size())).find("spotify") != std::string::npos)
      return std::move(name);
  }
  return std::nullopt;
}

std::optional<std::string> artwork_image_type(std::string_view b) {
  // Plain char may be signed, and then 0xFF would compare as -1. The size test must come before
  // each use.
  auto at = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  // RIFF is a container shared with other formats such as WAV, so bytes 8 to 11 decide.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  return std::nullopt;
}

double spotify_seek_target(const std::optional<SpotifyTrack>& track, double value) {
  if (!track) return 0;
  const double v = std::isfinite(value) ? value : 0;
  // For a 200 second track, 250 lands on 199 and -5 on 0. An unknown duration of 0 makes the upper
  // limit 0, so every seek lands at the start.
  return std::min(std::max(track->duration - 1, 0.0), std::max(v, 0.0));
}

int64_t seconds_to_micros(double seconds) {
  const double us = std::trunc(seconds * 1'000'000.0);
  if (std::isnan(us)) return 0;
  // As a double this literal is exactly 2^63, one above the largest int64_t. Casting it or
  // anything larger would be undefined, hence the saturation.
  if (us >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (us <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(us);
}

int32_t volume_percent(double percent) {
  // NaN would pass through round and make the integer cast undefined.
  if (std::isnan(percent)) return 0;
  return static_cast<int32_t>(std::clamp(std::round(percent), 0.0, 100.0));
}
