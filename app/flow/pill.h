#pragma once
// The dictation pill: the one process-wide record of what the pill shows (PillControl), the single
// road every change takes (update_pill), where the window goes on which monitor, parking, the page
// watchdog and reload, notices, and the page commands' bodies.
//
// The window is never hidden: parked means moved to (-32000, -32000), because a hidden page gets its
// timers throttled. Window work goes through the island's window host, which carries each request
// to the main loop; the pill's state lock is never held while another lock is taken or an event is
// emitted.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/flow/prefs.h"
#include "app/flow/state.h"
#include "app/foundation/json.h"
#include "app/island/island.h"
#include "app/island/window_host.h"

inline constexpr std::string_view kPillLabel = "pill";
inline constexpr int32_t kPillParked = -32000;

struct PillVoice {
  std::string phase;  // "listening", "thinking" or "speaking"
  std::string heard;
  std::string answer;
  bool operator==(const PillVoice&) const = default;
};

struct PillAnnouncement {
  uint64_t id = 0;
  std::string icon;
  std::string tint;
  std::string text;
  std::optional<std::string> action;    // the button's label
  std::optional<std::string> actionId;  // what it does; null exactly when action is
  bool operator==(const PillAnnouncement&) const = default;
};

// What the pill page is sent ("pill-state") and pill_state answers.
struct PillState {
  std::string phase = "idle";
  std::string edge = "bottom";
  std::string key;
  std::optional<uint64_t> noteStartedAt;
  std::optional<PillAnnouncement> announcement;
  bool enabled = false;
  std::optional<PillVoice> voice;
  bool operator==(const PillState&) const = default;
};

Json pill_state_json(const PillState& s);
Json pill_announcement_json(const PillAnnouncement& a);

// Whether a state is shown at all (the page applies the same rule to what it draws).
bool pill_shown(const PillState& s);

// A rectangle the page drew something in: page pixels from the window's top-left corner.
struct PillHotRect {
  double x = 0, y = 0, width = 0, height = 0;
};
// Edges included.
bool pill_point_inside(const std::vector<PillHotRect>& rects, double u, double v);

// The window in front, as far as placement cares: its rectangle in physical pixels, whether it is
// minimised and whether it is the desktop itself.
struct ForegroundBox {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool minimized = false;
  bool desktop = false;
};

// The monitor the pill belongs on: the one holding the centre of the window in front (not
// minimised, not the desktop), else the one under the pointer, else the primary one.
std::optional<MonitorRecord> pill_target_in(const std::vector<MonitorRecord>& monitors,
                                            const std::optional<ForegroundBox>& foreground,
                                            std::optional<PhysPoint> pointer,
                                            const std::optional<MonitorRecord>& primary);

// The pill window's rectangle (physical pixels) at an edge of the monitor's work area: 520x170
// logical at the bottom, 480x320 at the sides, 4 logical pixels from the edge.
struct PillWindowRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PillWindowRect&) const = default;
};
PillWindowRect pill_window_rect(const MonitorRecord& monitor, std::string_view edge);

// The nine band levels of "pill-bands": each written in the shortest form that reads back to the
// same 32-bit float; a value that is not finite becomes null.
Json pill_bands_json(const std::array<float, 9>& bands);

// The key's label the pill shows: "vk:" and the custom codes joined by "+", else the preset's name.
std::string dictation_key_label(const FlowPrefs& prefs);
// The pill's edge and key label from the preferences.
void apply_prefs_to_pill(const FlowPrefs& prefs, PillState& pill);

// The outcome of one look at whether a plain window covers the pill.
struct PillRestack {
  enum class Kind { clear, put_back, failed } kind = Kind::clear;
  std::string error;  // failed: why
};

// What the pill needs of the rest of the program. Every member may be empty (tests, or a window
// that could not be made): then that step does nothing.
struct PillPorts {
  std::shared_ptr<IslandWindowHost> host;
  std::function<std::optional<ForegroundBox>()> foreground;
  // Sets the pill page's memory-usage target (low while parked).
  std::function<void(bool low)> set_memory_low;
  // Reloads the pill page on the main loop, logging the reason.
  std::function<void(const std::string& reason)> reload_page;
  std::function<void(std::optional<std::string> page)> show_hub;
  // Hands a pill button to the dictation loop when the key watcher runs.
  std::function<void(FlowKeyKind)> send_loop_event;
  // The meeting buttons: "note" stops the running recording or starts one, "stopNote" stops it.
  std::function<void()> toggle_note;
  std::function<void()> stop_note;
  // Puts the pill back on top when a plain window covers it (see pill_keeper.h).
  std::function<PillRestack()> restack;
};

// The waits the pill uses; tests shorten them.
struct PillTimings {
  std::chrono::milliseconds watchdog{5000};
  std::chrono::milliseconds reload_gap{60000};
  std::chrono::milliseconds notice_hover_poll{1000};
  std::chrono::milliseconds keeper_pass{33};
  std::chrono::milliseconds page_silence{15000};
  std::chrono::milliseconds report_gap{60000};
};

class PillControl : public std::enable_shared_from_this<PillControl> {
 public:
  // Made with std::make_shared (its timers and watchdog hold it). window_ok: the pill window exists. `runtime` is the part the island thread also reads
  // (window_ok, visible, placement); a fresh one is made when none is given.
  PillControl(bool window_ok, PillPorts ports, PillTimings timings = {}, std::shared_ptr<PillRuntime> runtime = nullptr);

  bool window_ok() const { return window_ok_; }
  const PillPorts& ports() const { return ports_; }
  const PillTimings& timings() const { return timings_; }
  const std::shared_ptr<PillRuntime>& runtime() const { return runtime_; }

  PillState snapshot() const;
  std::vector<PillHotRect> hot_rects() const;
  void set_hot_rects(std::vector<PillHotRect> rects);
  std::chrono::steady_clock::time_point page_heard_at() const;
  void mark_page_heard();
  std::optional<PillPlacement> placement() const;
  void set_placement(std::optional<PillPlacement> p);
  bool visible() const { return runtime_->pill_showing.load(); }

  // The keeper's wake flag: set by set_pill_visible; wait_shown blocks while it is false and
  // answers whether it had to wait (false also when stop was asked first: then `stopped` is set).
  void set_keeper_shown(bool shown);
  bool wait_shown(bool& stopped);
  void stop_keeper();

  std::atomic<bool> hovered{false};
  std::atomic<uint64_t> next_notice_id{1};

 private:
  friend void update_pill(PillControl& pill, const std::function<void(PillState&)>& change);
  friend void reload_pill_page(PillControl& pill, const std::string& reason);

  const bool window_ok_;
  const PillPorts ports_;
  const PillTimings timings_;
  std::shared_ptr<PillRuntime> runtime_;

  mutable std::mutex state_mutex_;
  PillState state_;
  mutable std::mutex hot_mutex_;
  std::vector<PillHotRect> hot_rects_;
  mutable std::mutex heard_mutex_;
  std::chrono::steady_clock::time_point page_heard_at_ = std::chrono::steady_clock::now();
  std::mutex reload_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_reload_at_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool keeper_shown_ = false;
  bool keeper_stop_ = false;
};

// The process-wide pill (null before create_pill).
std::shared_ptr<PillControl> pill_control();
void register_pill_control(std::shared_ptr<PillControl> pill);

// The one road of every change: applies it under the state lock, republishes the whole state,
// starts the page watchdog when a dictation started, and shows, re-places or parks the window.
void update_pill(PillControl& pill, const std::function<void(PillState&)>& change);
// The same on the registered pill; nothing without one.
void update_pill(const std::function<void(PillState&)>& change);
void set_pill_voice(std::optional<PillVoice> voice);

std::optional<MonitorRecord> pill_target_monitor(PillControl& pill);
// Sizes and places the window at the edge of the target monitor.
void show_pill(PillControl& pill, const std::string& edge);
// Shows or parks the window, and tells the keeper and the page.
void set_pill_visible(PillControl& pill, bool shown);
// At most once a minute.
void reload_pill_page(PillControl& pill, const std::string& reason);

// A notice bubble for `duration` (longer while the pointer rests on the pill); a newer one replaces
// it. The button is a label and an action id ("openSettings", "openNotes").
struct PillButton {
  std::string label;
  std::string action_id;
};
void show_pill_notice(PillControl& pill, std::string icon, std::string tint, std::string text,
                      std::optional<PillButton> button, std::chrono::milliseconds duration);
void show_pill_notice(std::string icon, std::string tint, std::string text, std::optional<PillButton> button,
                      std::chrono::milliseconds duration);
// Removes the notice when it is still the one with that id; republishes either way.
void clear_pill_notice(PillControl& pill, uint64_t id);

// Returns the phase to "idle" after `delay` when it is still `phase`.
void reset_pill_phase_later(std::string phase, std::chrono::milliseconds delay);

// The page commands' bodies. pill_hot takes the "rects" argument as sent, and the optional
// "capsule" (null or absent, or [x, y, width, height]: the resting capsule, all the page draws);
// false (and the rectangles kept) when either is not of its shape.
bool pill_hot(PillControl& pill, const Json& rects, const Json& capsule = Json());
void pill_action(PillControl& pill, std::string_view action, std::optional<uint64_t> id);

// Start-up, after the window was made (or failed): builds and registers the pill, starts its keeper
// when the window exists, and applies the dictation preferences.
std::shared_ptr<PillControl> create_pill(bool window_ok, PillPorts ports, const FlowPrefs& prefs,
                                         PillTimings timings = {});
