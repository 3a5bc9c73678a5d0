#pragma once
// The pages a voice operation waits for: the island answers each "voice-ask" with the text
// `answer` gives for it (nullopt: silent), and, when `speak` is set, the pill finishes each
// "voice-say" at once. Every event is recorded.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/voice/voice_reply.h"
#include "tests/support/recording_emitter.h"

namespace test {

class IslandStandIn final : public EventEmitter {
 public:
  using Answer = std::function<std::optional<std::string>(const Json& ask)>;
  explicit IslandStandIn(Answer answer, bool speak = false) : answer_(std::move(answer)), speak_(speak) {}
  ~IslandStandIn() override {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.join();
  }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    recorded.emit_to(label, event, payload);
    std::optional<std::string> text;
    if (label == "island" && event == "voice-ask") text = answer_(payload);
    if (speak_ && label == "pill" && event == "voice-say") text = "";
    if (!text) return;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([id = payload["id"].get<uint64_t>(), text = *text] { voice_done(id, text); });
  }
  void emit_all(std::string_view event, const Json& payload) override { recorded.emit_all(event, payload); }
  RecordingEmitter recorded;

 private:
  Answer answer_;
  bool speak_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace test
