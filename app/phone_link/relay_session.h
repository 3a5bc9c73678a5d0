#pragma once
// The relay client: one long-lived task that keeps a websocket open to the computer's room on the
// relay, reconnecting with a back-off; answers a phone that joins the room with the relay
// handshake; admits it like a local connection and runs the ordinary phone session for it over an
// in-memory byte stream; keeps the connection alive and watches it. Its only report is its state,
// which the settings page shows; it writes nothing to the log.
//
// Everything of one client runs on one strand of the runtime it was started on; the state cell is
// the only thing shared with other threads.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/phone_link/relay_crypto.h"
#include "app/phone_link/relay_socket.h"
#include "app/phone_link/server.h"

enum class RelayState : uint8_t {
  off = 0,
  connecting = 1,
  waiting = 2,
  linked = 3,
  access_refused = 4,
  unreachable = 5,
  room_taken = 6,
  too_many = 7,
};
// "off", "connecting", "waiting", "linked", "accessRefused", "unreachable", "roomTaken", "tooMany".
std::string_view relay_state_name(RelayState state);

// Written by the relay task and by its stop, read by the status replies.
class RelayStateCell {
 public:
  explicit RelayStateCell(RelayState state = RelayState::connecting) : state_(state) {}
  // Ignored once stopped: a task that is being aborted cannot overwrite the off of its stop.
  void set(RelayState state) {
    std::lock_guard lock(mutex_);
    if (!stopped_) state_ = state;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    state_ = RelayState::off;
  }
  RelayState get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  RelayState state_;
  bool stopped_ = false;
};
inline void set_relay_state(RelayStateCell& cell, RelayState state) { cell.set(state); }
inline RelayState relay_state_of(const RelayStateCell& cell) { return cell.get(); }

// What the link's relay slot holds while a client runs.
struct RelayClient {
  std::shared_ptr<AbortableTask> task;
  std::shared_ptr<RelayStateCell> state;
};
// Aborts the task at whatever it waits for and leaves the state off.
void stop_relay_client(const RelayClient& client);

// The client's sense of time: its timers and the monotonic clock they run by. Tests put a clock
// they move by hand in place of the steady one.
class RelayTimer {
 public:
  virtual ~RelayTimer() = default;
  // The callback will not run after this returns (called on the timer's executor).
  virtual void cancel() = 0;
};
class RelayClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~RelayClock() = default;
  virtual time_point now() const = 0;
  // Runs `fire` on `executor` once `delay` has passed, unless cancelled first.
  virtual std::shared_ptr<RelayTimer> start(boost::asio::any_io_executor executor, std::chrono::milliseconds delay,
                                            std::function<void()> fire) = 0;
};
std::shared_ptr<RelayClock> steady_relay_clock();

struct RelayTiming {
  std::chrono::milliseconds attempt_limit = std::chrono::seconds(15);
  std::chrono::milliseconds first_backoff = std::chrono::seconds(2);
  std::chrono::milliseconds max_backoff = std::chrono::seconds(60);
  std::chrono::milliseconds refusal_wait = std::chrono::seconds(60);
  // A connection up longer than this starts the back-off over.
  std::chrono::milliseconds steady_connection = std::chrono::seconds(30);
  std::chrono::milliseconds keep_alive = std::chrono::seconds(25);
  std::chrono::milliseconds silence_limit = std::chrono::seconds(80);
  std::chrono::milliseconds handshake_block = std::chrono::seconds(10);
  // A message not handed to the connection within this ends it (a relay that stops reading fills
  // the TCP window, and nothing else is handled while a send waits).
  std::chrono::milliseconds send_limit = std::chrono::seconds(15);
};

// The address a relayed phone is admitted under (TEST-NET-1's last address: never a real peer).
inline constexpr std::string_view kRelayPeerAddress = "192.0.2.255";
// What the relay says in a text when the phone left the room: "offline" in double quotes.
inline constexpr std::string_view kRelayOfflineMarker = "\"offline\"";
// Bytes buffered each way between the relay loop and a relayed session.
inline constexpr std::size_t kRelayDuplexBuffer = 132000;

// Starts the client on `executor` (the application's runtime) with a new state cell set to
// connecting. The task never ends by itself; abort it through stop_relay_client. `roots` replaces
// the built-in web-PKI roots (tests).
RelayClient spawn_relay_client(boost::asio::any_io_executor executor, RelayAddress address,
                               std::shared_ptr<ServerContext> context, std::shared_ptr<const RelaySecrets> secrets,
                               std::shared_ptr<RelayClock> clock = steady_relay_clock(), RelayTiming timing = {},
                               std::span<const std::string_view> roots = builtin_relay_roots());
