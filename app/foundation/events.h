#pragma once
// Named events from the native side to the pages. The window shell installs the real emitter;
// until then (and in tests that install none) events are dropped. Emitting never fails for the
// caller: a failed emit is the shell's to log.
#include <memory>
#include <string_view>

#include "app/foundation/json.h"

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // To one window by label ("island", "settings", "pill", "mochi").
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // To every window.
  virtual void emit_all(std::string_view event, const Json& payload) = 0;
};

// Installs the process-wide emitter (nullptr puts the dropping one back).
void set_event_emitter(std::shared_ptr<EventEmitter> emitter);
// The installed emitter; never null.
std::shared_ptr<EventEmitter> event_emitter();
// Whether the shell (or a test) has installed an emitter: before that, events go nowhere, so a
// caller may skip building them.
bool event_emitter_installed();
