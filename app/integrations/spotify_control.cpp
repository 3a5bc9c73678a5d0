/*
 * Carries playback actions from their text form to Spotify's player and keeps the shared record in
 * step. An action is parsed, checked against the record under its lock, and then run over a fresh
 * bus connection with the lock released, because bus calls block. Play/pause and skips end there,
 * while seek, shuffle, repeat and volume also write their outcome into the record and emit a copy
 * of it. Refreshing and opening Spotify follow the same pattern: a short look at the record, then
 * the slow work without the lock.
 */
#include "app/integrations/spotify_control.h"

#include <boost/asio/post.hpp>
#include <cmath>
#include <future>

#include "app/foundation/runtime.h"
#include "app/integrations/spotify.h"
#include "platform/app_volume.h"
#include "platform/media_players.h"
#include "platform/process.h"

namespace {

enum class Action { play_pause, next, previous, seek, shuffle, repeat, volume };

std::optional<Action> parse_action(std::string_view a) {
  if (a == "playPause") return Action::play_pause;
  if (a == "next") return Action::next;
  if (a == "previous") return Action::previous;
  if (a == "seek") return Action::seek;
  if (a == "shuffle") return Action::shuffle;
  if (a == "repeat") return Action::repeat;
  if (a == "volume") return Action::volume;
  return std::nullopt;
}

// Dividing microseconds by 1000 keeps the fraction of a millisecond: 1500 µs gives 1.5. A system
// clock set before 1970 gives 0 instead of a negative time.
double now_precise_ms() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return us > 0 ? static_cast<double>(us) / 1000.0 : 0.0;
}

// Runs the action on the player; true when the player took it.
bool run_on_player(platform::MediaPlayerBus& bus, const std::string& player, Action action, double value,
                   double target) {
  switch (action) {
    case Action::play_pause: return bus.call(player, "PlayPause").has_value();
    case Action::next: return bus.call(player, "Next").has_value();
    case Action::previous: return bus.call(player, "Previous").has_value();
    case Action::seek: {
      // SetPosition names the track it is meant for, and MPRIS players ignore it when that track
      // is no longer current, so the id is read right before the call.
      auto status = bus.read_player(player);
      if (!status) return false;
      return bus.set_position(player, status->track_id, seconds_to_micros(target)).has_value();
    }
    case Action::shuffle: return bus.set_shuffle(player, value != 0).has_value();
    case Action::repeat: return bus.set_loop_status(player, value != 0 ? "Playlist" : "None").has_value();
    case Action::volume: return set_spotify_volume(value);
  }
  return false;
}

}  // namespace

bool set_spotify_volume(double percent) {
  // NaN is replaced first because clamp's comparisons cannot limit it. Percent becomes a fraction:
  // 35 gives 0.35, 150 gives 1.0.
  const float level = static_cast<float>(std::isnan(percent) ? 0.0 : std::clamp(percent / 100.0, 0.0, 1.0));
  auto took = platform::set_app_streams_level("spotify", level, platform::kBusCallLimit);
  return took && *took > 0;
}

bool apply_spotify_action(std::string_view action_text, std::optional<double> given) {
  const auto action = parse_action(action_text);
  if (!action) return false;
  auto& shared = spotify_shared();
  SpotifyState copy;
  {
    std::lock_guard lock(shared.lock);
    if (!shared.active || !shared.state.running) return false;
    copy = shared.state;
  }
  const double value = given.value_or(0);
  // Without a track spotify_seek_target would return 0, which would send playback to the start, so
  // the seek is refused first.
  if (*action == Action::seek && !copy.track) return false;
  const double target = spotify_seek_target(copy.track, value);

  auto bus = platform::MediaPlayerBus::connect();
  if (!bus) return false;
  auto player = find_spotify_player(**bus);
  if (!player) return false;
  if (!run_on_player(**bus, *player, *action, value, target)) return false;
  if (*action == Action::play_pause || *action == Action::next || *action == Action::previous) return true;

  {
    std::lock_guard lock(shared.lock);
    // Only the field acted on changes in the live record. Storing the earlier copy would undo
    // whatever a watcher read stored during the bus call.
    SpotifyState& s = shared.state;
    switch (*action) {
      case Action::seek:
        s.position = std::max(target, 0.0);
        // The position holds only for a moment in time, so both fields must change together.
        s.positionAt = now_precise_ms();
        break;
      case Action::shuffle: s.shuffle = value != 0; break;
      case Action::repeat: s.repeat = value != 0; break;
      // The record keeps whole percents while the streams get the exact level: 42.5 is stored as
      // 43 but set as 0.425.
      case Action::volume: s.volume = volume_percent(value); break;
      default: break;
    }
    // Copied under the lock so that the emit below runs without holding it.
    copy = s;
  }
  emit_spotify(copy);
  return true;
}

bool control_spotify_blocking(std::string_view action, std::optional<double> value) {
  // The shared pointer keeps the task alive until the pool has run it. An exception inside the
  // action travels through the future and ends as false in the catch below.
  auto task = std::make_shared<std::packaged_task<bool()>>(
      [a = std::string(action), value] { return apply_spotify_action(a, value); });
  auto result = task->get_future();
  boost::asio::post(async_runtime().blocking(), [task] { (*task)(); });
  try {
    return result.get();
  } catch (...) {
    return false;
  }
}

std::optional<SpotifyState> refresh_spotify() {
  auto& shared = spotify_shared();
  uint64_t generation = 0;
  {
    std::lock_guard lock(shared.lock);
    if (!shared.active) return std::nullopt;
    generation = shared.generation;
  }
  auto bus = platform::MediaPlayerBus::connect();
  std::optional<std::string> player;
  if (bus) player = find_spotify_player(**bus);
  read_spotify_state(generation, bus ? bus->get() : nullptr, player);
  std::lock_guard lock(shared.lock);
  // The read ran without the lock. A stop followed by a start leaves active true again, and only
  // the changed generation reveals it.
  if (!shared.active || shared.generation != generation) return std::nullopt;
  return shared.state;
}

bool open_spotify(const std::function<void(std::string_view url)>& open_url) {
  bool running = false;
  {
    auto& shared = spotify_shared();
    std::lock_guard lock(shared.lock);
    running = shared.state.running;
  }
  if (running) {
    // The running flag comes from the last read and may be out of date, so a failed connection,
    // lookup or raise falls through to the launcher.
    if (auto bus = platform::MediaPlayerBus::connect())
      if (auto player = find_spotify_player(**bus); player && (*bus)->raise(*player)) return true;
  }
  if (auto launcher = spotify_launcher()) {
    (void)platform::spawn_detached({.program = *launcher});
    return true;
  }
  if (open_url) open_url(kSpotifyDownloadPage);
  return false;
}
