/*
 * Runs the bridge's life cycle on one thread that owns all of its state. Callers put commands into
 * a Channel, and run() alternates between one tick() and a wait of up to a second for the next
 * command. A tick moves the state one step: it follows the own child, follows an adopted bridge,
 * or probes the port and then adopts or starts one. Results leave through publish(), which fills
 * the mutex-guarded status slot, and through promises carried by the commands.
 * start_bridge_supervisor() must come first, since the slot for sending is empty until then.
 */
#include "app/bridge/supervisor.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/bridge/bridge_client.h"
#include "app/bridge/bridge_launch.h"
#include "app/foundation/events.h"
#include "app/foundation/log.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"
#include "platform/save_file.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The pause between looks at things that give no signal of their own: a blocked launch, a port
// that is silent or taken, and an adopted bridge that could not be held.
constexpr std::chrono::seconds kRecheck{5};
constexpr std::chrono::seconds kWatchEvery{30};
constexpr int kBackoffSecs[] = {1, 2, 5, 30};

// The supervisor's mailbox: many senders, one receiver.
class Channel {
 public:
  // False after close(), so the caller learns at once that no answer will come.
  bool send(SupervisorCommand command) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(command));
    cv_.notify_one();
    return true;
  }
  std::optional<SupervisorCommand> receive_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    // The predicate filters out spurious wake-ups and returns at once when a command is already
    // queued.
    cv_.wait_until(lock, until, [&] { return !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    auto command = std::move(queue_.front());
    queue_.pop_front();
    return command;
  }
  // The receiver is gone: later sends fail; commands still queued are dropped (their reply
  // promises break, which their waiters see as no answer).
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<SupervisorCommand> queue_;
  bool closed_ = false;
};

// A null channel means not started, or already stopped; its mutex also keeps two starts from both
// creating a supervisor.
struct SenderSlot {
  std::mutex mutex;
  std::shared_ptr<Channel> channel;
};
SenderSlot& sender_slot() {
  static SenderSlot slot;
  return slot;
}

struct StatusSlot {
  std::mutex mutex;
  BridgeStatus status;
};
StatusSlot& status_slot() {
  static StatusSlot slot;
  return slot;
}

std::string port_taken_text(std::uint16_t port) {
  return translate("Port {port} is taken by another program.", {{"port", std::to_string(port)}});
}

std::string pid_text(std::optional<std::uint32_t> pid) { return pid ? std::to_string(*pid) : "unknown"; }

// A child ended by signal 9 is reported as 137, the shell's convention.
int exit_code(const platform::ExitStatus& status) { return status.signalled ? 128 + status.code : status.code; }

void remove_watch_file() {
  const fs::path path = bridge_home() / "vigia.json";
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) app_log("bridge: could not remove " + path.string() + ": " + ec.message());
}

// After construction its members are used on the bridge thread alone, so they need no lock. Other
// threads reach it through the channel.
class Supervisor {
 public:
  Supervisor(std::shared_ptr<Channel> channel, std::uint16_t port, Settings settings, std::function<void()> show_phone_page)
      : channel_(std::move(channel)),
        port_(port),
        settings_(std::move(settings)),
        launch_(locate_bridge(settings_)),
        since_(format_utc_iso(unix_now_secs())),
        next_check_(Clock::now()),
        show_phone_page_(std::move(show_phone_page)) {}

  const BridgeLaunch& launch() const { return launch_; }

  void run() {
    write_watch_file();
    for (;;) {
      // last_watch_ is empty while there is nothing to run, which switches this refresh off.
      if (last_watch_ && Clock::now() - *last_watch_ >= kWatchEvery) write_watch_file();
      tick();
      auto command = channel_->receive_until(Clock::now() + 1s);
      if (!command) continue;
      if (auto* settings = std::get_if<SupervisorCommand::NewSettings>(&command->what)) {
        settings_ = std::move(settings->settings);
        relocate();
      } else if (auto* restart = std::get_if<SupervisorCommand::Restart>(&command->what)) {
        // Runs the whole restart on this thread, so ticks and later commands wait until it is
        // done.
        restart->reply->set_value(do_restart());
      } else if (auto* stop = std::get_if<SupervisorCommand::Stop>(&command->what)) {
        // Closing comes first, so that no new command is accepted while processes are being ended
        // and queued ones fail at once. The reply comes last: it tells the waiter that the ending
        // work is over.
        channel_->close();
        stop_bridge_tunnel();
        stop->reply->set_value();
        return;
      }
    }
  }

 private:
  struct Child {
    platform::Process process;
    std::uint32_t pid = 0;
    Clock::time_point started;
    // Set by the first answer on the port. From then on the child is no longer probed, and only
    // its exit changes its state.
    bool answered = false;
  };
  // An outside bridge held as a process, so its end is noticed on the next tick without probing
  // the port.
  struct Held {
    platform::OutsideProcess process;
  };
  // An outside bridge that could not be held; it is followed by probing the port, and its PID may
  // be unknown.
  struct Watched {
    std::optional<std::uint32_t> pid;
  };
  using Outside = std::variant<std::monostate, Held, Watched>;

  void publish(std::string state, std::optional<std::uint32_t> pid, std::optional<std::string> error) {
    BridgeStatus status{std::move(state), pid, std::move(error), falls_};
    {
      std::lock_guard lock(status_slot().mutex);
      // Each tick publishes, but an event goes out only when something changed.
      if (status_slot().status == status) return;
      status_slot().status = status;
    }
    // Sent after the lock is released, so a listener that calls bridge_status() does not deadlock.
    event_emitter()->emit_all("bridge-status", bridge_status_json(status));
  }

  // Failures in a row wait 1, 2, 5 and then 30 s each, as the index stops at 3. Also sets the time
  // of the next try.
  int next_backoff() {
    const std::size_t index = std::min<std::size_t>(attempts_, 3);
    ++attempts_;
    const int delay = kBackoffSecs[index];
    next_check_ = Clock::now() + std::chrono::seconds(delay);
    return delay;
  }

  void tick() {
    const auto now = Clock::now();
    // relocate() leaves next_check_ alone when nothing changed, so the new deadline is set before
    // it. When a launch has become possible, relocate() sets the deadline to now and this same
    // tick goes on to use it.
    if (launch_.blocked() && now >= next_check_) {
      next_check_ = now + kRecheck;
      relocate();
    }
    if (const auto* blocked = launch_.blocked()) return publish("blocked", std::nullopt, blocked->reason);
    if (launch_.off()) return publish("off", std::nullopt, std::nullopt);

    if (child_) return tick_child();

    if (auto* held = std::get_if<Held>(&outside_)) {
      if (!held->process.ended()) return publish("adopted", held->process.pid(), std::nullopt);
      gone();
    } else if (auto* watched = std::get_if<Watched>(&outside_)) {
      // Between probes the bridge counts as still there.
      bool kept = true;
      if (Clock::now() >= next_check_) {
        next_check_ = Clock::now() + kRecheck;
        const auto outcome = probe_bridge(port_).kind;
        // Silence does not end the adoption, since something still holds the port; a free port or
        // a foreign answer does.
        kept = outcome == ProbeOutcome::Kind::silent || outcome == ProbeOutcome::Kind::answered;
      }
      if (kept) return publish("adopted", watched->pid, std::nullopt);
      gone();
    }
    tick_nothing_running();
  }

  void tick_child() {
    auto ended = child_->process.poll_exit();
    // An error from the poll is treated as an exit, with code -1.
    if (!ended || *ended) {
      const int code = ended ? exit_code(**ended) : -1;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - child_->started).count();
      const auto pid = child_->pid;
      (void)child_->process.reap(std::chrono::milliseconds(5000));
      child_.reset();
      ++falls_;
      // A run of 60 s or more counts as healthy, so the next wait is 1 s again; a child that falls
      // sooner moves further along the back-off.
      if (secs > 59) attempts_ = 0;
      const int delay = next_backoff();
      app_log("bridge: PID " + std::to_string(pid) + " ended with code " + std::to_string(code) + " after " +
              std::to_string(secs) + " s; next start in " + std::to_string(delay) + " s");
      return publish("waiting", std::nullopt, std::nullopt);
    }
    if (!child_->answered && probe_bridge(port_).kind == ProbeOutcome::Kind::answered) {
      child_->answered = true;
      app_log("bridge: PID " + std::to_string(child_->pid) + " answers on port " + std::to_string(port_));
      ask_first_run();
    }
    publish(child_->answered ? "running" : "starting", child_->pid, std::nullopt);
  }

  // Makes the port due now, so tick() goes on to probe it, and perhaps start a child, without
  // waiting.
  void gone() {
    app_log("bridge: the one started outside the app is gone");
    outside_ = std::monostate{};
    attempts_ = 0;
    next_check_ = Clock::now();
  }

  void tick_nothing_running() {
    // Returning without publishing leaves the last state, such as "waiting", on show during the
    // pause.
    if (Clock::now() < next_check_) return;
    const auto outcome = probe_bridge(port_);
    // Counts silent probes in a row. The first only asks for another look 5 s later and publishes
    // nothing; the second reports the port as taken. Another outcome sets the count back to 0.
    silent_ = outcome.kind == ProbeOutcome::Kind::silent ? silent_ + 1 : 0;
    switch (outcome.kind) {
      case ProbeOutcome::Kind::answered:
        return adopt(outcome);
      case ProbeOutcome::Kind::silent:
        if (silent_ < 2) {
          next_check_ = Clock::now() + kRecheck;
          return;
        }
        [[fallthrough]];
      case ProbeOutcome::Kind::foreign:
        next_check_ = Clock::now() + kRecheck;
        return publish("blocked", std::nullopt, port_taken_text(port_));
      case ProbeOutcome::Kind::free:
        break;
    }
    // tick() has already returned for launches that are off or blocked, so there is one to run
    // here.
    const auto* run = launch_.run();
    auto started = start_bridge_process(*run);
    if (!started) {
      // A failed start uses the same back-off as a fall but does not add to falls_.
      const int delay = next_backoff();
      app_log("bridge: could not start " + run->node.string() + ": " + started.error() + "; next try in " +
              std::to_string(delay) + " s");
      return publish("blocked", std::nullopt, translate("Could not start the bridge: {error}", {{"error", started.error()}}));
    }
    const auto pid = static_cast<std::uint32_t>(started->pid());
    child_ = Child{std::move(*started), pid, Clock::now(), false};
    publish("starting", pid, std::nullopt);
  }

  // Takes over the bridge that answered the probe, preferably as a held process. The PID comes
  // from its answer, or from ponte.pid when the answer named none.
  void adopt(const ProbeOutcome& outcome) {
    std::optional<std::uint32_t> pid = outcome.pid;
    // Three results are possible: a process, no process found, or an error. The last two both lead
    // to Watched, but only the error is logged.
    std::expected<std::optional<platform::OutsideProcess>, std::string> held = std::optional<platform::OutsideProcess>();
    if (outcome.pid) {
      auto opened = open_expected_process(*outcome.pid, node_image_name(), port_);
      if (opened)
        held = std::optional<platform::OutsideProcess>(std::move(*opened));
      else
        held = std::unexpected(opened.error());
    } else {
      held = check_pid_file("ponte.pid", node_image_name(), port_);
    }
    if (held && *held) {
      pid = (*held)->pid();
      outside_ = Held{std::move(**held)};
    } else {
      if (!held)
        app_log("bridge: can't hold the one already running (" + held.error() + "); asking its port every " +
                std::to_string(kRecheck.count()) + " s");
      outside_ = Watched{outcome.pid};
    }
    app_log("bridge: adopted the one already running on port " + std::to_string(port_) + " (PID " + pid_text(pid) + ")");
    attempts_ = 0;
    next_check_ = Clock::now() + kRecheck;
    publish("adopted", pid, std::nullopt);
  }

  // Called once for each own child, at its first answer. The callback runs on the bridge thread,
  // so a slow one delays the ticks.
  void ask_first_run() {
    auto answer = ask_bridge_on(port_, "POST", "/local/parear/primeira-vez", 2);
    if (!answer) {
      app_log("bridge: first run not asked: " + answer.error());
      return;
    }
    const Json body = Json::parse(*answer, nullptr, false);
    if (body.is_object() && body.contains("abrir") && body["abrir"].is_boolean() && body["abrir"].get<bool>() &&
        show_phone_page_)
      show_phone_page_();
  }

  // Finds out again what to run and acts only on a difference. The own child is ended because it
  // runs the old launch; an adopted bridge is kept as long as there is still something to run.
  void relocate() {
    BridgeLaunch fresh = locate_bridge(settings_);
    if (fresh == launch_) return;
    app_log("bridge: what to run changed (" + bridge_launch_text(fresh) + ")");
    launch_ = std::move(fresh);
    if (child_) {
      if (!kill_process(child_->process))
        app_log("bridge: PID " + std::to_string(child_->pid) + " did not end for the new settings");
      child_.reset();
    }
    if (!launch_.run()) outside_ = std::monostate{};
    attempts_ = 0;
    // Clears any back-off left from the old launch, so the next tick tries the new one at once.
    next_check_ = Clock::now();
    write_watch_file();
  }

  void write_watch_file() {
    if (!launch_.run()) {
      last_watch_.reset();
      remove_watch_file();
      return;
    }
    // Set before the write, so a failed write is tried again after 30 s and not on every pass of
    // run().
    last_watch_ = Clock::now();
    const fs::path home = bridge_home();
    const fs::path path = home / "vigia.json";
    Json watch = Json::object();
    watch["pid"] = static_cast<std::uint32_t>(getpid());
    // "desde" stays at the supervisor's start time, while "visto" moves forward with each write.
    watch["desde"] = since_;
    watch["visto"] = format_utc_iso(unix_now_secs());
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) {
      app_log("bridge: could not write " + path.string() + ": " + ec.message());
      return;
    }
    if (auto saved = platform::replace_file(path, watch.dump(), 0644, platform::Durability::cached); !saved)
      app_log("bridge: could not write " + path.string() + ": " + saved.error());
  }

  // Ends the bridge that runs, waits for its port and starts the next one within this call, so
  // that the caller gets the real outcome. The launch is located afresh first, and one that is off
  // or blocked is refused before anything here is stopped.
  std::expected<void, std::string> do_restart() {
    relocate();
    if (launch_.off()) return std::unexpected(translate("The bridge is off: no bridge folder is set."));
    if (const auto* blocked = launch_.blocked()) return std::unexpected(blocked->reason);

    // What to stop: the own child, else an outside bridge that can be held.
    std::optional<platform::Process> own;
    std::optional<platform::OutsideProcess> outside;
    std::uint32_t pid = 0;
    if (child_) {
      pid = child_->pid;
      own = std::move(child_->process);
      child_.reset();
    } else {
      // The adoption is dropped first, since the tick() below starts a child only when outside_ is
      // empty.
      Outside was = std::exchange(outside_, std::monostate{});
      if (auto* held = std::get_if<Held>(&was)) {
        outside = std::move(held->process);
      } else {
        // Covers a bridge that was only watched and one not adopted yet: a second attempt to get
        // hold of its process.
        const auto outcome = probe_bridge(port_);
        if (outcome.kind == ProbeOutcome::Kind::answered) {
          if (outcome.pid) {
            if (auto p = open_expected_process(*outcome.pid, node_image_name(), port_)) outside = std::move(*p);
          } else if (auto p = check_pid_file("ponte.pid", node_image_name(), port_); p && *p) {
            outside = std::move(**p);
          }
        }
      }
      if (outside) pid = outside->pid();
    }
    if (own || outside) {
      const bool ended = own ? kill_process(*own) : outside->kill_and_wait(5000ms);
      if (!ended) return std::unexpected(translate("Could not stop the bridge (PID {pid}).", {{"pid", std::to_string(pid)}}));
      app_log("bridge: PID " + std::to_string(pid) + " (" + (own ? "the app's" : "outside the app") + ") ended by Restart");
    }

    // The port may stay taken for a moment after the process has ended, so it is probed about
    // every 200 ms for up to 5 s.
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      if (probe_bridge(port_).kind == ProbeOutcome::Kind::free) {
        attempts_ = 0;
        silent_ = 0;
        next_check_ = Clock::now();
        // With the deadline set to now, this tick probes again and starts the child at once, not
        // on the next pass.
        tick();
        if (child_ || !std::holds_alternative<std::monostate>(outside_)) return {};
        // The tick's own probe met silence, which publishes nothing the first time, so there is no
        // status error to hand on.
        if (silent_ != 0)
          return std::unexpected(translate("Port {port} is not answering yet. Nubix looks again in a few seconds.",
                                           {{"port", std::to_string(port_)}}));
        return std::unexpected(bridge_status().error.value_or(port_taken_text(port_)));
      }
      std::this_thread::sleep_for(200ms);
    }
    // The port did not come free in time; the next ordinary tick looks at it without delay.
    next_check_ = Clock::now();
    const auto last = probe_bridge(port_);
    if (last.kind != ProbeOutcome::Kind::answered) return std::unexpected(port_taken_text(port_));
    // The "?" stays when neither the answer nor ponte.pid gives a PID.
    std::string named = "?";
    if (last.pid) {
      named = std::to_string(*last.pid);
    } else if (auto p = check_pid_file("ponte.pid", node_image_name(), port_); p && *p) {
      named = std::to_string((*p)->pid());
    }
    return std::unexpected(translate("Could not stop the bridge (PID {pid}).", {{"pid", named}}));
  }

  // Runs on Stop. Clearing last_watch_ goes with removing the file, and the own child ends before
  // the tunnel is looked for.
  void stop_bridge_tunnel() {
    last_watch_.reset();
    remove_watch_file();
    if (child_) {
      const bool ended = kill_process(child_->process);
      app_log("bridge: PID " + std::to_string(child_->pid) + " " + (ended ? "ended" : "did not end") + " with the app");
      child_.reset();
    }
    // An adopted bridge outlives the program, so its tunnel is left running too.
    if (!std::holds_alternative<std::monostate>(outside_) || !launch_.run()) return;
    auto tunnel = check_pid_file("tunel.pid", tunnel_image_name());
    if (!tunnel) {
      app_log("bridge: left the tunnel alone (" + tunnel.error() + ")");
      return;
    }
    if (!*tunnel) return;
    const bool ended = (*tunnel)->kill_and_wait(5000ms);
    app_log("bridge: its tunnel, PID " + std::to_string((*tunnel)->pid()) + ", " + (ended ? "ended" : "did not end") +
            " with the app");
  }

  std::shared_ptr<Channel> channel_;
  std::uint16_t port_;
  Settings settings_;
  // Declared after settings_ because its initializer reads them, and members are initialized in
  // declaration order.
  BridgeLaunch launch_;
  std::string since_;
  std::optional<Child> child_;
  // Never filled together with child_: both are set only when neither is present.
  Outside outside_;
  // One deadline shared by the look at a blocked launch, the probe of a watched bridge and the
  // next start attempt.
  Clock::time_point next_check_;
  // Falls and failed starts in a row; it picks the back-off step.
  std::size_t attempts_ = 0;
  std::uint32_t falls_ = 0;
  unsigned silent_ = 0;
  std::optional<Clock::time_point> last_watch_;
  std::function<void()> show_phone_page_;
};

// The supervisor thread, joined after Stop (or left to the process when Stop got no answer).
std::mutex thread_mutex;
std::thread supervisor_thread;

}  // namespace

Json bridge_status_json(const BridgeStatus& status) {
  Json out = Json::object();
  out["state"] = status.state;
  out["pid"] = status.pid ? Json(*status.pid) : Json(nullptr);
  out["error"] = status.error ? Json(*status.error) : Json(nullptr);
  out["falls"] = status.falls;
  return out;
}

BridgeStatus bridge_status() {
  std::lock_guard lock(status_slot().mutex);
  return status_slot().status;
}

bool send_to_supervisor(SupervisorCommand command) {
  std::lock_guard lock(sender_slot().mutex);
  if (!sender_slot().channel) return false;
  return sender_slot().channel->send(std::move(command));
}

void start_bridge_supervisor(const Settings& settings, std::function<void()> show_phone_page) {
  auto channel = std::make_shared<Channel>();
  {
    std::lock_guard lock(sender_slot().mutex);
    if (sender_slot().channel) return;
    // Stored before the supervisor exists, so commands sent in the meantime queue up for its first
    // pass.
    sender_slot().channel = channel;
  }
  auto supervisor = std::make_shared<Supervisor>(channel, bridge_port(), settings, std::move(show_phone_page));
  // Read before the thread starts, while no one else uses the supervisor.
  app_log("bridge: watcher started (" + bridge_launch_text(supervisor->launch()) + ")");
  std::lock_guard lock(thread_mutex);
  try {
    // The thread holds its own shares of both objects, so they stay alive if
    // stop_bridge_supervisor() detaches it.
    supervisor_thread = std::thread([supervisor, channel] {
      pthread_setname_np(pthread_self(), "bridge");
      supervisor->run();
      channel->close();
    });
  } catch (const std::system_error& e) {
    // Without a thread nothing would read the queue; closing makes each send fail at once instead
    // of leaving callers to their time limit.
    channel->close();
    app_log(std::string("bridge: the watcher did not start: ") + e.what());
  }
}

void stop_bridge_supervisor(std::chrono::milliseconds limit) {
  auto reply = std::make_shared<std::promise<void>>();
  auto answered = reply->get_future();
  const bool sent = send_to_supervisor({SupervisorCommand::Stop{reply}});
  std::thread ending;
  {
    std::lock_guard lock(thread_mutex);
    // Moved out under the lock, so a second stop finds no thread to join.
    ending = std::move(supervisor_thread);
  }
  bool done = false;
  if (sent) done = answered.wait_for(limit) == std::future_status::ready;
  {
    std::lock_guard lock(sender_slot().mutex);
    // An empty slot refuses further commands and lets a later start create a new supervisor.
    sender_slot().channel.reset();
  }
  if (!ending.joinable()) return;
  // A Stop that could not be sent means the channel was closed or gone, so the thread is ending
  // and can be joined. Joining after a timeout could wait far beyond the limit.
  if (done || !sent)
    ending.join();
  else
    ending.detach();  // still busy with a probe or a kill: it ends on its own after its answer
}

// A timeout does not cancel the restart: the supervisor may still carry it out, and the shared
// promise keeps its late answer valid.
std::expected<void, std::string> restart_bridge(std::chrono::milliseconds limit) {
  auto reply = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = reply->get_future();
  if (!send_to_supervisor({SupervisorCommand::Restart{reply}}))
    return std::unexpected(translate("The bridge watcher is not answering."));
  if (answer.wait_for(limit) != std::future_status::ready)
    return std::unexpected(translate("The bridge watcher is not answering."));
  // A Restart still queued when the channel closes is destroyed unanswered; its broken promise
  // makes get() throw.
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(translate("The bridge watcher is not answering."));
  }
}
