#pragma once
// Acting on Spotify's player: the playback actions of the island and of the voice assistant's
// music tool, and the bodies of the Spotify page commands. Every call blocks on the session bus or
// the sound server (each call at most platform::kBusCallLimit): run them on the blocking-task
// pool or a thread of their own, never on the main thread.
//
// Actions (exact text), with their value (absent = 0):
//   "playPause", "next", "previous"  the player's PlayPause / Next / Previous; the watcher shows
//                                    the result when the player reports it
//   "seek"      seconds              SetPosition, kept within [0, duration - 1]
//   "shuffle"   non-zero = on        the Shuffle property
//   "repeat"    non-zero = on        LoopStatus "Playlist", else "None"
//   "volume"    percent              the level of Spotify's playback streams
// The last four store and emit the new state at once. Nothing runs (false) while the watcher is
// off or its last read found no Spotify; a bus error or the player's Can… property being false
// is its "no" (false).
#include <functional>
#include <optional>
#include <string_view>

#include "app/integrations/spotify_track.h"

bool apply_spotify_action(std::string_view action, std::optional<double> value);

// The same from a plain thread (not a worker of the asynchronous runtime): the action runs on
// the blocking-task pool and the caller waits for it.
bool control_spotify_blocking(std::string_view action, std::optional<double> value);

// Sets Spotify's streams on the default output to `percent` (limited to 0..100); true when at
// least one took it.
bool set_spotify_volume(double percent);

// Reads the state now (stored and emitted as a watcher read). None while the watcher is off or
// when it was switched meanwhile.
std::optional<SpotifyState> refresh_spotify();

inline constexpr std::string_view kSpotifyDownloadPage = "https://www.spotify.com/download/linux/";

// Brings Spotify forward when it runs, else starts it when installed (true both ways); else hands
// the download page to `open_url` (false).
bool open_spotify(const std::function<void(std::string_view url)>& open_url);
