// nubix-test-host: the real command dispatcher, with every command body, in a process of its own
// and without windows, for tests that drive page commands end to end. It reads the product folders
// and settings as nubix does and speaks one JSON object per line:
//   stdin:  {"id": 1, "window": "settings", "cmd": "agent_hooks_list", "args": {}}
//   stdout: {"id": 1, "value": ...} or {"id": 1, "error": "text"} (answers in any order), and
//           {"event": "settings-changed", "window": "*" | label, "payload": ...} for every event.
// Raw-byte answers come as {"id", "value": [byte, ...]}. A line that is no such command is answered
// with {"id": <its id or null>, "error": ...}. At the end of stdin it ends once every answer is out.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/agents/recap_store.h"
#include "app/shell/dispatcher.h"
#include "app/flow/state.h"
#include "app/foundation/events.h"
#include "app/foundation/runtime.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"
#include "app/phone_link/phone_link.h"
#include "app/shell/shared_state.h"

namespace {

std::mutex g_out_mutex;

void write_line(const Json& message) {
  const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class LineEmitter final : public EventEmitter {
 public:
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    write_line(Json{{"event", event}, {"window", label}, {"payload", payload}});
  }
  void emit_all(std::string_view event, const Json& payload) override {
    write_line(Json{{"event", event}, {"window", "*"}, {"payload", payload}});
  }
};

// This thread stands in for the window shell's main loop: commands are dispatched and answered here.
class MainQueue {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void run(const std::function<bool()>& done) {
    while (!done()) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

Json answer_line(const Json& id, const CommandReply& reply) {
  switch (reply.kind) {
    case CommandReply::Kind::error:
      return Json{{"id", id}, {"error", reply.error}};
    case CommandReply::Kind::bytes:
      return Json{{"id", id}, {"value", reply.bytes}};
    case CommandReply::Kind::value:
    default:
      return Json{{"id", id}, {"value", reply.parsed()}};
  }
}

}  // namespace

int main() {
  // The environment rules of nubix: child programs do not inherit this.
  ::unsetenv("ELECTRON_RUN_AS_NODE");
  const Settings settings = load_settings_file();
  install_live_settings(settings);
  set_ui_language(settings.language);

  MainQueue main_queue;
  auto states = std::make_shared<ManagedStates>();
  states->manage("shared", std::make_shared<Shared>());
  // As the setup step makes it: the link exists, switched off.
  states->manage("link", std::make_shared<PhoneLink>(link_secrets()));
  manage_recap_store(load_recap(unix_now_secs()));
  load_flow_state(*states);
  install_dispatcher({[&main_queue](std::function<void()> fn) { main_queue.post(std::move(fn)); }, &async_runtime(),
                      states});
  set_event_emitter(std::make_shared<LineEmitter>());

  size_t open_calls = 0;  // main thread only
  bool input_ended = false;
  std::thread([&main_queue, &open_calls, &input_ended] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      main_queue.post([line, &open_calls] {
        Json message = Json::parse(line, nullptr, false);
        const Json id = message.is_object() && message.contains("id") ? message["id"] : Json(nullptr);
        if (!message.is_object() || !message["cmd"].is_string() || !message["window"].is_string()) {
          write_line(Json{{"id", id}, {"error", "not a command line: {\"id\", \"window\", \"cmd\", \"args\"}"}});
          return;
        }
        Json args = message.contains("args") ? message["args"] : Json::object();
        ++open_calls;
        dispatch_command(CommandCall{message["window"].get<std::string>(), message["cmd"].get<std::string>(),
                                     std::move(args)},
                         [id, &open_calls](CommandReply reply) {
                           write_line(answer_line(id, reply));
                           --open_calls;
                         });
      });
    }
    main_queue.post([&input_ended] { input_ended = true; });
  }).detach();

  main_queue.run([&] { return input_ended && open_calls == 0; });
  set_event_emitter(nullptr);
  async_runtime().stop();
  std::fflush(stdout);
  // Feature threads that nobody stops in a windowless process must not hold the exit up.
  std::_Exit(0);
}
