/*
 * Follows the Spotify player over the desktop's media-player bus and emits its state and cover art
 * to the island. Switching the integration on starts a detached watcher thread, which reads and
 * publishes the state and then sleeps until a signal arrives in its channel. State is shared under
 * one lock, and a generation number raised at each switch stops an outdated watcher from
 * publishing. Covers have their own cache and lock; files and network are read with neither lock
 * held.
 */
#include "app/integrations/spotify.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "app/foundation/http.h"
#include "app/foundation/log.h"
#include "app/foundation/util.h"
#include "app/integrations/spotify_channel.h"
#include "app/island/emit.h"
#include "platform/app_volume.h"
#include "platform/env.h"
#include "platform/media_players.h"
#include "platform/shell.h"

namespace {

constexpr const char* kSpotifyBinary = "spotify";
constexpr std::chrono::seconds kArtworkTimeout{10};

// Microseconds divided by 1000 keep the fraction of a millisecond; a clock set before 1970 gives
// 0.
double now_precise_ms() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return us > 0 ? static_cast<double>(us) / 1000.0 : 0.0;
}

SpotifyState reset_state(bool installed) {
  SpotifyState s;
  s.installed = installed;
  return s;
}

// The artwork cache: (key, data URL), oldest first.
struct ArtworkCache {
  // Guards both the entries and the CA file path, which is set from outside the watcher.
  std::mutex lock;
  std::deque<std::pair<std::string, std::string>> entries;
  std::string ca_file;
};
ArtworkCache& artwork_cache() {
  static ArtworkCache cache;
  return cache;
}

// Turns "/a%20b" into "/a b". A percent sign without two hex digits after it, as in "/a%2", makes
// the whole text invalid.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return std::nullopt;
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::optional<std::string> read_artwork_file(std::string_view url) {
  std::string_view rest = url.substr(7);  // after "file://"
  // Removes the nine letters of the host name and leaves the slash, so the rest is an absolute
  // path.
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with("/")) return std::nullopt;
  auto path = percent_decoded(rest);
  // An encoded %00 would end the path early in the system calls, which take C strings, and so name
  // a different file.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(*path, ec);
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  if (ec || size == 0 || size > kArtworkMaxBytes) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return bytes;
}

std::optional<std::string> download_artwork(std::string_view url) {
  HttpClientOptions options;
  options.timeout = kArtworkTimeout;
  {
    // Held just long enough to copy the path; the download can take up to ten seconds and must not
    // block the cache.
    std::lock_guard lock(artwork_cache().lock);
    options.extra_ca_file = artwork_cache().ca_file;
  }
  HttpClient client(options);
  HttpRequest request;
  request.url = std::string(url);
  auto response = client.send(request);
  if (!response || response->status() != 200) return std::nullopt;
  auto body = read_body_capped(*response, kArtworkMaxBytes);
  if (!body || body->empty()) return std::nullopt;
  return std::move(*body);
}

// The cover's bytes from the player's mpris:artUrl: a local file or an https address.
std::optional<std::string> fetch_artwork(std::string_view url) {
  if (url.starts_with("file://")) return read_artwork_file(url);
  if (url.starts_with("https://")) return download_artwork(url);
  return std::nullopt;
}

// Sends the cover of the track under `key`: from the cache, or read and cached. A picture that
// cannot be read or has an unknown type is not cached, so the next read tries again.
void send_artwork(const std::string& key, const std::string& source) {
  auto& cache = artwork_cache();
  std::optional<std::string> cached;
  {
    std::lock_guard lock(cache.lock);
    for (const auto& [k, data] : cache.entries)
      if (k == key) {
        cached = data;
        break;
      }
  }
  // The cached text was copied out, so it is emitted after the lock is released.
  if (cached) {
    emit_spotify_artwork({key, *cached});
    return;
  }
  auto bytes = fetch_artwork(source);
  if (!bytes) return;
  auto type = artwork_image_type(*bytes);
  if (!type) return;
  std::string data_url = "data:" + *type + ";base64," + base64_encode(*bytes);
  {
    std::lock_guard lock(cache.lock);
    // Eviction goes by age of insertion; a cache hit does not move an entry back.
    cache.entries.emplace_back(key, data_url);
    while (cache.entries.size() > kArtworkCacheSize) cache.entries.pop_front();
  }
  emit_spotify_artwork({key, std::move(data_url)});
}

// Looks at the link itself and does not follow it, so a symbolic link counts as present even if
// its target cannot be reached.
bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

void spotify_watcher(std::shared_ptr<SpotifyChannel> channel, uint64_t generation) {
  pthread_setname_np(pthread_self(), "bravik-spotify");
  auto connected = platform::MediaPlayerBus::connect();
  if (!connected) {
    app_log("spotify: no media sessions: " + connected.error());
    return;
  }
  auto& bus = **connected;
  channel->set_waker(bus.waker());
  // The callbacks only queue a signal; the reading is done by the loop below. They hold their own
  // reference to the channel.
  bus.watch_names([channel] { channel->send(SpotifySignal::Resubscribe); });

  // Starts as true so that the first pass looks for a player that is already running.
  bool resubscribe = true;
  unsigned player_watch = 0;
  std::optional<std::string> player;
  for (;;) {
    {
      auto& shared = spotify_shared();
      std::lock_guard lock(shared.lock);
      // The flag alone is not enough: switching off and on again quickly takes generation 3 to 5
      // with active true, and the watcher of generation 3 must still leave.
      if (!shared.active || shared.generation != generation) break;
    }
    if (resubscribe) {
      // The old watch is dropped before the search, because the player may have gone or come back
      // under another name.
      bus.unwatch(player_watch);
      player_watch = 0;
      player = find_spotify_player(bus);
      if (player) player_watch = bus.watch_player(*player, [channel] { channel->send(SpotifySignal::Refresh); });
      resubscribe = false;
    }
    // Runs on the first pass even without a player, which is how the initial state gets out after
    // switching on.
    read_spotify_state(generation, &bus, player);

    auto signal = channel->take([&bus] { bus.wait(); });
    bool end = signal == SpotifySignal::Stop;
    resubscribe = signal == SpotifySignal::Resubscribe;
    // Drains what has piled up, so a burst costs one read: Refresh, Resubscribe, Refresh leads to
    // one new search and one read. A Stop anywhere in the queue wins.
    while (auto more = channel->try_take()) {
      if (*more == SpotifySignal::Resubscribe) resubscribe = true;
      if (*more == SpotifySignal::Stop) end = true;
    }
    if (end) break;
  }
  // The bus ends with this function while others may still hold the channel, so its waker must be
  // taken out first.
  channel->set_waker(nullptr);
}

}  // namespace

SpotifyShared& spotify_shared() {
  static SpotifyShared shared;
  return shared;
}

void emit_spotify(const SpotifyState& state) { emit_island("spotify", spotify_state_json(state)); }

void emit_spotify_artwork(const SpotifyArtwork& artwork) {
  emit_island("spotify-artwork", spotify_artwork_json(artwork));
}

void set_spotify_artwork_ca_file(std::string path) {
  std::lock_guard lock(artwork_cache().lock);
  artwork_cache().ca_file = std::move(path);
}

std::optional<std::string> spotify_launcher() {
  if (auto found = platform::find_on_path(kSpotifyBinary)) return found;
  std::vector<std::filesystem::path> candidates;
  // The user's data directory defaults to .local/share under the home directory when the variable
  // is not set, so only one of the two is checked.
  if (auto data = platform::env_var("XDG_DATA_HOME"))
    candidates.push_back(std::filesystem::path(*data) / "flatpak/exports/bin/com.spotify.Client");
  else if (auto home = platform::env_var("HOME"))
    candidates.push_back(std::filesystem::path(*home) / ".local/share/flatpak/exports/bin/com.spotify.Client");
  candidates.emplace_back("/var/lib/flatpak/exports/bin/com.spotify.Client");
  candidates.emplace_back("/snap/bin/spotify");
  for (const auto& c : candidates)
    if (entry_exists(c)) return c.string();
  return std::nullopt;
}

bool spotify_installed() { return spotify_launcher().has_value(); }

std::optional<std::string> find_spotify_player(platform::MediaPlayerBus& bus) {
  auto names = bus.player_names();
  if (!names) return std::nullopt;
  return pick_spotify_player(std::move(*names));
}

std::optional<int32_t> read_spotify_volume() {
  auto streams = platform::app_streams(kSpotifyBinary, platform::kBusCallLimit);
  if (!streams || streams->empty()) return std::nullopt;
  // The level is a fraction, so 0.5 becomes 50 percent; if there are several streams, the first
  // one decides.
  return volume_percent(streams->front().level * 100.0);
}

// Does the slow bus and volume reads first, then takes the lock to store the result, and emits
// after releasing it. An absent bus, an absent player and a failed read all count as not running.
void read_spotify_state(uint64_t generation, platform::MediaPlayerBus* bus, const std::optional<std::string>& player) {
  std::optional<platform::MediaPlayerStatus> status;
  if (bus && player)
    if (auto read = bus->read_player(*player)) status = std::move(*read);

  std::optional<SpotifyTrack> track;
  std::optional<int32_t> volume;
  if (status) {
    // The length comes in microseconds and is passed in seconds: 215000000 gives 215.
    track = build_spotify_track(status->title, join(status->artists, ", "), status->album,
                                static_cast<double>(status->length_us) / 1e6);
    volume = read_spotify_volume();
  }
  const double now = now_precise_ms();

  SpotifyState copy;
  {
    auto& shared = spotify_shared();
    std::lock_guard lock(shared.lock);
    // Checked again because the integration may have been switched while the reads were under way;
    // the stale result is then dropped without an emit.
    if (!shared.active || shared.generation != generation) return;
    SpotifyState& s = shared.state;
    // Volume, shuffle and repeat keep their last values while the player is away.
    if (!status) {
      s.running = false;
      s.installed = spotify_installed();
      s.track.reset();
      s.playing = false;
      s.position = 0;
      s.positionAt = now;
    } else {
      s.running = true;
      s.installed = true;
      s.track = track;
      // A player that reports "Playing" without a usable track is shown as not playing.
      s.playing = status->playback_status == "Playing" && track.has_value();
      // Negative positions are raised to 0; 61500000 microseconds become 61.5 seconds. The
      // timestamp stored next to it tells when that position held.
      s.position = static_cast<double>(std::max<int64_t>(status->position_us, 0)) / 1e6;
      s.positionAt = now;
      s.shuffle = status->shuffle.value_or(false);
      s.repeat = status->loop_status == "Track" || status->loop_status == "Playlist";
      // An unreadable volume leaves the previous value in place.
      if (volume) s.volume = *volume;
    }
    copy = s;
  }
  emit_spotify(copy);
  // Comes after the state, so a slow cover does not delay it. The track's artUrl is the cache key,
  // while the player's own address is the source to read.
  if (status && track && track->artUrl) send_artwork(*track->artUrl, status->art_url);
}

void sync_spotify_watcher(const std::vector<std::string>& active) {
  const bool wanted = std::find(active.begin(), active.end(), "integration_spotify") != active.end();
  auto& shared = spotify_shared();
  std::shared_ptr<SpotifyChannel> old_sender;
  std::shared_ptr<SpotifyChannel> channel;
  SpotifyState copy;
  uint64_t generation = 0;
  {
    std::lock_guard lock(shared.lock);
    // Repeated calls with an unchanged choice stop here, so a running watcher is not restarted.
    if (wanted == shared.active) return;
    shared.active = wanted;
    generation = ++shared.generation;
    shared.state = reset_state(spotify_installed());
    old_sender = std::move(shared.stop_sender);
    shared.stop_sender.reset();
    if (wanted) {
      channel = std::make_shared<SpotifyChannel>();
      shared.stop_sender = channel;
    }
    copy = shared.state;
  }
  // Sent after the lock is released, since the woken watcher takes that same lock.
  if (old_sender) old_sender->send(SpotifySignal::Stop);
  // Switching off publishes the reset state from here; when switching on, the watcher's first read
  // does the publishing.
  if (!wanted) {
    emit_spotify(copy);
    return;
  }
  try {
    // Nobody joins the thread: it ends through Stop or the generation check, and it shares
    // ownership of its channel.
    std::thread(spotify_watcher, channel, generation).detach();
  } catch (const std::system_error& e) {
    app_log(std::string("spotify: no listener thread: ") + e.what());
  }
}
