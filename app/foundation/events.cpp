#include "app/foundation/events.h"

#include <mutex>

namespace {
class DroppingEmitter final : public EventEmitter {
 public:
  void emit_to(std::string_view, std::string_view, const Json&) override {}
  void emit_all(std::string_view, const Json&) override {}
};

std::mutex g_mutex;
std::shared_ptr<EventEmitter>& slot() {
  static std::shared_ptr<EventEmitter> emitter = std::make_shared<DroppingEmitter>();
  return emitter;
}
}  // namespace

void set_event_emitter(std::shared_ptr<EventEmitter> emitter) {
  std::lock_guard lock(g_mutex);
  slot() = emitter ? std::move(emitter) : std::make_shared<DroppingEmitter>();
}

std::shared_ptr<EventEmitter> event_emitter() {
  std::lock_guard lock(g_mutex);
  return slot();
}

bool event_emitter_installed() {
  std::lock_guard lock(g_mutex);
  return dynamic_cast<DroppingEmitter*>(slot().get()) == nullptr;
}
