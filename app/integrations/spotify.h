#pragma once
// The Spotify watcher: follows what the Spotify desktop program plays through its media player on
// the session bus (MPRIS) and the volume of its playback streams, and sends the island the events
// "spotify" (the whole SpotifyState) and "spotify-artwork" (the cover as a data URL).
//
// The thread "bravik-spotify" runs exactly while "integration_spotify" is among the active
// integrations (sync_spotify_watcher). It never polls: it sleeps until the bus reports a change of
// Spotify's player (PropertiesChanged, Seeked) or of the set of players (NameOwnerChanged), then
// reads the whole state once, however many notifications came meanwhile.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/integrations/spotify_track.h"

namespace platform {
class MediaPlayerBus;
}

class SpotifyChannel;

// The process-wide record, behind its lock. A reader that took the generation earlier and finds it
// changed, or finds active false, drops what it read.
struct SpotifyShared {
  std::mutex lock;
  std::shared_ptr<SpotifyChannel> stop_sender;  // the running watcher's channel
  SpotifyState state;
  uint64_t generation = 0;  // +1 at every start and stop
  bool active = false;
};
SpotifyShared& spotify_shared();

// Starts or stops the watcher so that it runs exactly while `active` holds "integration_spotify"
// (exact text). An unchanged wish does nothing. A stop emits the reset state once; a start emits
// nothing (the watcher's first read does). Returns at once; any thread.
void sync_spotify_watcher(const std::vector<std::string>& active);

// Reads Spotify's player `player` on `bus` (none: no player), stores the result when generation
// `generation` is still the active one, emits "spotify", then sends the artwork. Blocking.
void read_spotify_state(uint64_t generation, platform::MediaPlayerBus* bus, const std::optional<std::string>& player);

// Spotify's player among the bus's players; none when it has none or the bus does not answer.
std::optional<std::string> find_spotify_player(platform::MediaPlayerBus& bus);

// Where an installed Spotify starts from: "spotify" on PATH, the user's or the system's Flatpak
// export of com.spotify.Client, or the Snap launcher (the entry itself, links not followed).
std::optional<std::string> spotify_launcher();
bool spotify_installed();

void emit_spotify(const SpotifyState& state);
void emit_spotify_artwork(const SpotifyArtwork& artwork);

// Spotify's volume in percent from its playback streams on the default output; none when it has
// none there or the sound server does not answer.
std::optional<int32_t> read_spotify_volume();

// A further trusted certificate (PEM) for the artwork downloads; for a local test server.
void set_spotify_artwork_ca_file(std::string path);
