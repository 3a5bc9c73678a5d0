#pragma once
// Media players on the session bus (MPRIS 2: bus names "org.mpris.MediaPlayer2.*"), Linux's form of
// the system's media sessions: what a player plays, its controls and its change notifications.
// Every bus call gives up after kBusCallLimit, so a hung player never blocks its caller for ever.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::chrono::milliseconds kBusCallLimit{5000};

// One player's org.mpris.MediaPlayer2.Player properties, as read in one call.
struct MediaPlayerStatus {
  std::string title;                 // xesam:title
  std::vector<std::string> artists;  // xesam:artist
  std::string album;                 // xesam:album
  int64_t length_us = 0;             // mpris:length; 0 when absent
  int64_t position_us = 0;           // Position; 0 when absent
  std::string playback_status;       // "Playing", "Paused", "Stopped" ("" when absent)
  std::optional<bool> shuffle;       // Shuffle, when the player has it
  std::optional<std::string> loop_status;  // LoopStatus: "None", "Track" or "Playlist"
  std::string track_id;              // mpris:trackid (an object path)
  std::string art_url;               // mpris:artUrl
  bool can_go_next = false;
  bool can_go_previous = false;
  bool can_play = false;
  bool can_pause = false;
  bool can_seek = false;
  bool can_control = false;
};

// One private connection to the session bus with its own event loop: notifications run only inside
// wait(), on the thread that calls it. Not shared between threads (waker() excepted).
class MediaPlayerBus {
 public:
  static std::expected<std::unique_ptr<MediaPlayerBus>, std::string> connect();
  ~MediaPlayerBus();
  MediaPlayerBus(const MediaPlayerBus&) = delete;
  MediaPlayerBus& operator=(const MediaPlayerBus&) = delete;

  // The bus names beginning "org.mpris.MediaPlayer2.", in the bus's order.
  std::expected<std::vector<std::string>, std::string> player_names();
  std::expected<MediaPlayerStatus, std::string> read_player(const std::string& name);
  // Root interface: CanRaise, then Raise().
  std::expected<void, std::string> raise(const std::string& name);
  // Player methods without arguments: "PlayPause", "Next", "Previous".
  std::expected<void, std::string> call(const std::string& name, const std::string& method);
  std::expected<void, std::string> set_position(const std::string& name, const std::string& track_id,
                                                int64_t position_us);
  std::expected<void, std::string> set_shuffle(const std::string& name, bool on);
  std::expected<void, std::string> set_loop_status(const std::string& name, const std::string& status);

  // `changed` runs when a name under "org.mpris.MediaPlayer2" gets, changes or loses its owner.
  unsigned watch_names(std::function<void()> changed);
  // `changed` runs on the player's PropertiesChanged and Seeked. The name's current owner is
  // watched, so a player that leaves and comes back needs a new watch. 0 when it has no owner.
  unsigned watch_player(const std::string& name, std::function<void()> changed);
  void unwatch(unsigned id);

  // Waits until something happened (a notification, which has then run, or a wake-up) and returns.
  void wait();
  // A function any thread may call, also after the bus is gone, to make the current or the next
  // wait() return.
  std::function<void()> waker();

 private:
  struct Impl;
  explicit MediaPlayerBus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
