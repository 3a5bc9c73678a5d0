#pragma once
// Spotify's now-playing record and the pure decisions around it: the track as the island shows it
// (cleaned title and artist, a stable id), the JSON forms of the events "spotify" and
// "spotify-artwork", which player on the bus is Spotify, and the numbers of the playback actions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"

struct SpotifyTrack {
  std::string id;      // "spotify:track:<16 hex>" or "spotify:ad:<16 hex>"
  std::string title;   // cleaned; never empty
  std::string artist;  // cleaned; may be empty
  std::string album;   // trimmed; may be empty
  double duration = 0;  // seconds; 0 when unknown
  std::optional<std::string> artUrl;  // "smtc:<16 hex>": the artwork's cache key, not an address
};

struct SpotifyState {
  bool running = false;
  bool installed = false;
  std::optional<SpotifyTrack> track;
  bool playing = false;
  double position = 0;    // seconds, never negative
  double positionAt = 0;  // wall-clock milliseconds when position was valid
  bool shuffle = false;
  bool repeat = false;
  int32_t volume = 50;    // percent
};

struct SpotifyArtwork {
  std::string artUrl;
  std::string dataUrl;
};

Json spotify_track_json(const SpotifyTrack& track);
Json spotify_state_json(const SpotifyState& state);
Json spotify_artwork_json(const SpotifyArtwork& artwork);

// The track as the island shows it; none when the trimmed title is empty. The id hashes the
// trimmed artist, album and title before the clean-up, so two versions of a song differ.
std::optional<SpotifyTrack> build_spotify_track(std::string_view title, std::string_view artist,
                                                std::string_view album, double seconds);

// The player that is Spotify among bus names "org.mpris.MediaPlayer2.*": the first in sorted order
// whose rest, lower-cased, holds "spotify".
std::optional<std::string> pick_spotify_player(std::vector<std::string> names);

// The image type of artwork bytes by their signature ("image/jpeg", "image/png", "image/webp",
// "image/gif"); none for anything else.
std::optional<std::string> artwork_image_type(std::string_view bytes);
inline constexpr uint64_t kArtworkMaxBytes = 3 * 1024 * 1024;
inline constexpr size_t kArtworkCacheSize = 12;

// Where a seek lands: within [0, duration - 1] seconds of a track; 0 without one.
double spotify_seek_target(const std::optional<SpotifyTrack>& track, double value);
// Seconds as whole microseconds, cut toward zero and saturated to the signed 64-bit range.
int64_t seconds_to_micros(double seconds);
// A level in percent (or 0..1 times 100) rounded half away from zero and limited to 0..100.
int32_t volume_percent(double percent);
