#pragma once
// Drives the dispatcher the way the window shell does, without GTK: the test thread stands in for
// the main loop and runs whatever is posted to it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "app/shell/dispatcher.h"
#include "app/foundation/runtime.h"
#include "app/shell/shared_state.h"

namespace test {

class MainLoop {
 public:
  PostToMain poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
      cv_.notify_all();
    };
  }
  // Runs posted functions on this thread until done() holds or the limit passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return done();
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

struct Harness {
  AsyncRuntime runtime{2, 2};
  MainLoop loop;
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  Dispatcher dispatcher{{loop.poster(), &runtime, states}};

  explicit Harness(bool manage_shared = true) {
    if (manage_shared) states->manage("shared", shared);
  }
  ~Harness() { runtime.stop(); }

  // Dispatches one call and runs the main loop until its answer arrives. nullopt: unknown name.
  std::optional<CommandReply> call(std::string window, std::string name, CommandPayload args = Json::object()) {
    std::optional<CommandReply> answer;
    int answers = 0;
    const bool known = dispatcher.dispatch({std::move(window), std::move(name), std::move(args)},
                                           [&](CommandReply r) {
                                             answer = std::move(r);
                                             ++answers;
                                           });
    if (!known) return std::nullopt;
    loop.run_until([&] { return answers > 0; });
    return answer;
  }
  Json ok(std::string window, std::string name, Json args = Json::object()) {
    auto r = call(std::move(window), std::move(name), std::move(args));
    if (!r || r->kind != CommandReply::Kind::value) return Json("<not a value: " + (r ? r->error : "unknown") + ">");
    return r->parsed();
  }
};

}  // namespace test
