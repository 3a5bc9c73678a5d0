#pragma once
// The dictation key watcher's decisions: which key transitions become which loop events, the
// hands-free key's tap and chord rules, and the repair when the hook's picture of the keys differs
// from the keys that are down. Pure: the hook thread (platform/key_hook.h) feeds it transitions and
// key-state masks with their instants, and it sends through the event slot.
//
// Key combinations are lists of at most 3 Windows virtual-key codes; bit i of a mask stands for the
// i-th key, and a combination is complete when all its bits are set.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/flow/prefs.h"
#include "app/flow/state.h"

using KeyClock = std::chrono::steady_clock;

// The keys that make up the dictation key: the first three custom codes, else the preset's keys.
std::vector<uint32_t> dictation_key_codes(DictationKey preset, const std::vector<uint32_t>& custom);
// The first three distinct codes of freeKeys, in order.
std::vector<uint32_t> hands_free_codes(const std::vector<uint32_t>& free_keys);
// "[163, 91]".
std::string key_list_text(const std::vector<uint32_t>& codes);

// Shift, Ctrl, Alt, Caps Lock and the Windows keys: pressing them is never "another key".
bool is_modifier_key(uint32_t vk);

// The bits of the combination that stand for the key `vk` (none when it is not in it).
uint32_t combo_bits(const std::vector<uint32_t>& combo, uint32_t vk);

// A combination as the hook thread keeps it: fixed room, so reading it never allocates.
struct KeyCombo {
  std::array<uint32_t, 3> codes{};
  uint8_t size = 0;
  uint32_t full() const { return size == 0 ? 0 : (1u << size) - 1; }
  uint32_t bits(uint32_t vk) const;
  std::vector<uint32_t> list() const { return {codes.begin(), codes.begin() + size}; }
  static KeyCombo of(const std::vector<uint32_t>& codes);
};

class KeyWatch {
 public:
  using Sender = std::function<bool(const FlowKeyEvent&)>;

  // Both combinations with the keys of each that are down now; clears the injected masks, the held
  // flag and the pending hands-free press.
  void set_combinations(std::vector<uint32_t> dictation, std::vector<uint32_t> hands_free, uint32_t dictation_down,
                        uint32_t hands_free_down);
  std::vector<uint32_t> dictation_combo() const;
  std::vector<uint32_t> hands_free_combo() const;

  // The event slot: where events go (none: they are dropped).
  void set_sender(Sender sender);
  void clear_sender();

  // Keys are paused while now is before the deadline (flow_pause_keys).
  void pause_until(std::optional<KeyClock::time_point> deadline);
  bool paused(KeyClock::time_point now) const;

  // One transition seen by the hook: `at` its instant, `now` the time it is handled.
  void key(uint32_t vk, bool down, bool injected, KeyClock::time_point at, KeyClock::time_point now);

  // One 200 ms re-check with the keys of each combination that are down now. True when it repaired
  // the picture: the caller then sets the hook again.
  bool recheck(uint32_t dictation_down, uint32_t hands_free_down, KeyClock::time_point now);

  uint32_t dictation_mask() const { return dictation_mask_.load(); }
  uint32_t hands_free_mask() const { return hands_free_mask_.load(); }
  bool held() const { return held_.load(); }

 private:
  void send(FlowKeyKind kind, KeyClock::time_point at);
  void hands_free_edge(bool complete, KeyClock::time_point at, KeyClock::time_point now);
  // A new dictation mask: Press or Release when the combination's completeness changed.
  void dictation_changed(uint32_t old_mask, uint32_t new_mask, uint32_t full, KeyClock::time_point at,
                         KeyClock::time_point now);

  KeyCombo dictation() const;
  KeyCombo hands_free() const;

  mutable std::mutex dictation_mutex_;
  KeyCombo dictation_;
  mutable std::mutex hands_free_mutex_;
  KeyCombo hands_free_;
  std::atomic<uint32_t> dictation_mask_{0};
  std::atomic<uint32_t> hands_free_mask_{0};
  std::atomic<uint32_t> dictation_injected_{0};
  std::atomic<uint32_t> hands_free_injected_{0};
  std::atomic<bool> held_{false};
  std::mutex pending_mutex_;
  std::optional<KeyClock::time_point> pending_press_;
  mutable std::mutex pause_mutex_;
  std::optional<KeyClock::time_point> pause_deadline_;
  std::mutex slot_mutex_;
  Sender slot_;
  // The re-check's last mismatch: the physical masks it saw.
  std::optional<std::pair<uint32_t, uint32_t>> mismatch_;
};

// The process's one key-watch state.
KeyWatch& key_watch();
