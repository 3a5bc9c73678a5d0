/*
 * Swaps in new dictation preferences and brings the running parts into line with them.
 * apply_flow_prefs keeps the old values for comparison, so the key watcher and the voice listener
 * are stopped or started when a setting of theirs changed. Meeting notes and the voice assistant
 * are reached through the callbacks that set_flow_prefs_follow_ups installs.
 */
#include "app/flow/prefs_apply.h"

#include <algorithm>
#include <mutex>

#include "app/flow/files.h"
#include "app/flow/flow_keys.h"
#include "app/flow/key_watch.h"
#include "app/flow/pill.h"
#include "app/foundation/events.h"
#include "app/speech/recognizer.h"

namespace {

std::mutex& follow_ups_mutex() {
  static std::mutex m;
  return m;
}

FlowPrefsFollowUps& installed_follow_ups() {
  static FlowPrefsFollowUps f;
  return f;
}

// Returns a copy, so the callbacks run without this mutex held and may themselves install new
// follow-ups.
FlowPrefsFollowUps follow_ups() {
  std::lock_guard lock(follow_ups_mutex());
  return installed_follow_ups();
}

bool asks(const std::function<bool()>& query) { return query && query(); }

}  // namespace

void set_flow_prefs_follow_ups(FlowPrefsFollowUps follow_ups) {
  std::lock_guard lock(follow_ups_mutex());
  installed_follow_ups() = std::move(follow_ups);
}

std::expected<void, std::string> apply_flow_prefs(const std::shared_ptr<FlowState>& flow, const FlowPrefs& prefs,
                                                  uint64_t now) {
  FlowPrefs old;
  std::expected<void, std::string> saved;
  {
    std::lock_guard lock(flow->mutex);
    old = std::exchange(flow->data.prefs, prefs);
    saved = save_prefs(flow->data.folder, prefs);
    // prune_history reads keepDays from data.prefs, so the exchange above has to come first.
    if (prefs.keepDays != old.keepDays) prune_history(flow->data, now);
  }
  // Everything below runs without the main lock: watch_flow_keys takes the key-watcher lock and
  // then the main lock.
  update_pill([&](PillState& s) { apply_prefs_to_pill(prefs, s); });

  const FlowPrefsFollowUps f = follow_ups();
  const bool keys_changed = prefs.key != old.key || prefs.customKeys != old.customKeys || prefs.freeKeys != old.freeKeys;
  // A changed key while dictation stays enabled runs both this stop and the start below. Switching
  // off runs the stop alone, switching on the start alone.
  if (old.enabled && (!prefs.enabled || keys_changed)) {
    stop_flow_keys(*flow);
    update_pill([](PillState& s) {
      s.enabled = false;
      s.phase = "idle";
    });
    if (!asks(f.notes_recording) && !asks(f.listener_present)) {
      if (f.release_recognizer) {
        f.release_recognizer();
      } else {
        unload_recognizer();
      }
    }
  }
  if (prefs.enabled && (keys_changed || !old.enabled)) watch_flow_keys(flow);

  const bool mic_changed = prefs.mic != old.mic;
  if (mic_changed && f.stop_listener) f.stop_listener();
  if ((prefs.voice != old.voice || mic_changed) && f.start_voice_listener) f.start_voice_listener();

  event_emitter()->emit_all("flow-prefs", flow_prefs_json(prefs));
  if (!saved) return std::unexpected("could not save prefs.json: " + saved.error());
  return {};
}

void pause_flow_keys(uint64_t seconds, std::chrono::steady_clock::time_point now) {
  if (seconds == 0) return key_watch().pause_until(std::nullopt);
  // The cap comes before the conversion to signed seconds, so a huge count cannot overflow; 300
  // gives 60.
  key_watch().pause_until(now + std::chrono::seconds(std::min<uint64_t>(seconds, 60)));
}
