/*
 * Holds the process's one settings record behind a mutex and pairs each change with a revision
 * number, so that a save can also run outside the lock. A writer edits the record and raises the
 * revision in one locked section, then hands the record and that number to save_settings_revision,
 * which skips a number not above the last one written to the same path. A failed save never rolls
 * the record back.
 */
#include "app/foundation/settings_live.h"

#include <cstdint>
#include <mutex>

#include "app/foundation/events.h"
#include "app/foundation/settings_file.h"

namespace {

// Every change of the record counts up the revision; the save of an older revision never
// overwrites a newer one (see save_settings_revision).
struct LiveSettings {
  std::mutex mutex;
  Settings record;
  uint64_t revision = 1;
};

LiveSettings& live() {
  // Built on first use; the language makes that construction thread-safe, so the mutex exists
  // before any caller locks it.
  static LiveSettings state;
  return state;
}

}  // namespace

void install_live_settings(Settings settings) {
  auto& state = live();
  std::lock_guard lock(state.mutex);
  state.record = std::move(settings);
  ++state.revision;
}

Settings settings_snapshot() {
  auto& state = live();
  std::lock_guard lock(state.mutex);
  return state.record;
}

void emit_settings_changed(Settings snapshot) {
  event_emitter()->emit_all("settings-changed", settings_to_value(snapshot));
}

std::expected<Settings, std::string> change_own_settings(const std::function<void(Settings&)>& change) {
  auto& state = live();
  std::expected<void, std::string> saved;
  Settings copy;
  {
    std::lock_guard lock(state.mutex);
    change(state.record);
    const uint64_t revision = ++state.revision;
    saved = save_settings_revision(state.record, revision);
    copy = state.record;
  }
  emit_settings_changed(copy);
  if (!saved) return std::unexpected(saved.error());
  return copy;
}

std::expected<Settings, std::string> replace_settings(const std::function<Settings(const Settings& live)>& build,
                                                      const std::function<void(const Settings& copy)>& apply) {
  auto& state = live();
  {
    std::lock_guard lock(state.mutex);
    Settings next = build(state.record);
    state.record = std::move(next);
    ++state.revision;
  }
  Settings copy;
  uint64_t revision = 0;
  {
    // Another thread's change may slip in between the two locked sections. Record and revision are
    // read together here, so the copy then carries that later change under its own number.
    std::lock_guard lock(state.mutex);
    copy = state.record;
    revision = state.revision;
  }
  auto saved = save_settings_revision(copy, revision);
  if (apply) apply(copy);
  emit_settings_changed(copy);
  if (!saved) return std::unexpected(saved.error());
  return copy;
}

std::expected<void, std::string> change_settings_quietly(const std::function<void(Settings&)>& change) {
  auto& state = live();
  Settings copy;
  uint64_t revision = 0;
  {
    std::lock_guard lock(state.mutex);
    change(state.record);
    revision = ++state.revision;
    copy = state.record;
  }
  // If this copy has revision 5 and another thread has already written 6, the call succeeds
  // without touching the file.
  return save_settings_revision(copy, revision);
}
