#include "app/foundation/events.h"

#include <mutex>

namespace {
class DroppingEmitter final : public EventEmitter {
 public:
  void emit_to(std::string_view, std::string_view, const Json&) override {}
  void emit_all(std::string_view, const Json&) override {}
};

// The slot lives as long as the process: a thread still at work when the program ends (a
// connector check, a model loading) may emit while the statics are destroyed.
std::mutex& emitter_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<EventEmitter>& slot() {
  static auto* emitter = new std::shared_ptr<EventEmitter>(std::make_shared<DroppingEmitter>());
  return *emitter;
}
}  // namespace

void set_event_emitter(std::shared_ptr<EventEmitter> emitter) {
  std::lock_guard lock(emitter_mutex());
  slot() = emitter ? std::move(emitter) : std::make_shared<DroppingEmitter>();
}

std::shared_ptr<EventEmitter> event_emitter() {
  std::lock_guard lock(emitter_mutex());
  return slot();
}

bool event_emitter_installed() {
  std::lock_guard lock(emitter_mutex());
  return dynamic_cast<DroppingEmitter*>(slot().get()) == nullptr;
}
