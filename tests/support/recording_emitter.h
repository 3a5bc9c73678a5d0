/*
 * Appends each emitted event to one list under a mutex, so code under test can emit from its own
 * threads while the test reads. The readers return copies in emission order, which later emits or
 * clear() don't change.
 */
#pragma once
// An EventEmitter that remembers every event, for tests of anything that broadcasts.
#include <mutex>
#include <string>
#include <vector>

#include "app/foundation/events.h"

namespace test {

struct RecordedEvent {
  std::string label;  // "*" for emit_all
  std::string event;
  Json payload;
};

class RecordingEmitter final : public EventEmitter {
 public:
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    // The views are copied into strings because the text they point at need not outlive this call.
    events_.push_back({std::string(label), std::string(event), payload});
  }
  void emit_all(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({"*", std::string(event), payload});
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> named(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.event == event) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace test
