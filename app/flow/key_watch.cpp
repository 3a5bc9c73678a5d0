/*
 * Turns raw key transitions into press, release, hands-free, escape and other-key events. Each
 * transition passes through key, which updates a bit mask per combination and acts only when a
 * combination becomes complete or stops being so. The two edge functions decide which event that
 * means, using the held flag and the pending hands-free press they share, and send hands it to the
 * installed sender. Injected keys go into separate masks, which recheck subtracts before comparing
 * the real key state with the recorded one and repairing a lasting difference.
 */
#include "app/flow/key_watch.h"

#include <algorithm>

#include "platform/key_hook.h"

namespace {

// Longest time between completing and breaking the hands-free combination that still counts as a
// tap; exactly 1200 ms is included.
constexpr auto kTapLimit = std::chrono::milliseconds(1200);
// How far before now a repaired transition is dated: the interval between re-checks, so about when
// the difference was first seen.
constexpr auto kRecheckGap = std::chrono::milliseconds(200);

}  // namespace

std::vector<uint32_t> dictation_key_codes(DictationKey preset, const std::vector<uint32_t>& custom) {
  // A custom list replaces the preset entirely. Repeated codes are kept here, unlike in
  // hands_free_codes.
  if (!custom.empty()) return {custom.begin(), custom.begin() + std::min<size_t>(custom.size(), 3)};
  switch (preset) {
    case DictationKey::right_ctrl: return {163};
    case DictationKey::right_alt: return {165};
    case DictationKey::right_shift: return {161};
    case DictationKey::left_ctrl_super: return {162, 91};
  }
  return {163};
}

std::vector<uint32_t> hands_free_codes(const std::vector<uint32_t>& free_keys) {
  std::vector<uint32_t> out;
  for (uint32_t code : free_keys) {
    if (out.size() == 3) break;
    // Repeats are skipped before they take one of the three places: {163, 163, 91, 13, 27} gives
    // {163, 91, 13}.
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
  }
  return out;
}

std::string key_list_text(const std::vector<uint32_t>& codes) {
  std::string out = "[";
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(codes[i]);
  }
  return out + "]";
}

bool is_modifier_key(uint32_t vk) {
  return vk == 16 || vk == 17 || vk == 18 || vk == 20 || vk == 91 || vk == 92 || (vk >= 160 && vk <= 165);
}

// Tests every code, so one key can set several bits when it matches more than one. In {162, 91}, a
// key matching only the second code gives 2.
uint32_t KeyCombo::bits(uint32_t vk) const {
  uint32_t out = 0;
  for (uint8_t i = 0; i < size; ++i)
    if (platform::vk_matches(codes[i], vk)) out |= 1u << i;
  return out;
}

KeyCombo KeyCombo::of(const std::vector<uint32_t>& list) {
  KeyCombo c;
  for (uint32_t code : list) {
    if (c.size == c.codes.size()) break;
    c.codes[c.size++] = code;
  }
  return c;
}

uint32_t combo_bits(const std::vector<uint32_t>& combo, uint32_t vk) { return KeyCombo::of(combo).bits(vk); }

// ---- KeyWatch

KeyCombo KeyWatch::dictation() const {
  // Returns a copy made under the lock, so the caller works on one consistent combination and
  // holds no lock while it decides and sends.
  std::lock_guard lock(dictation_mutex_);
  return dictation_;
}

KeyCombo KeyWatch::hands_free() const {
  std::lock_guard lock(hands_free_mutex_);
  return hands_free_;
}

std::vector<uint32_t> KeyWatch::dictation_combo() const { return dictation().list(); }
std::vector<uint32_t> KeyWatch::hands_free_combo() const { return hands_free().list(); }

// Switching drops a held dictation without sending Release, and a later key-up stays silent
// because held_ is already false. Keys that are down already count in the masks, so a combination
// complete at this moment gives no Press until it is broken and completed again. mismatch_ has no
// lock, so this must not overlap with recheck.
void KeyWatch::set_combinations(std::vector<uint32_t> dictation, std::vector<uint32_t> hands_free,
                                uint32_t dictation_down, uint32_t hands_free_down) {
  {
    std::lock_guard lock(hands_free_mutex_);
    hands_free_ = KeyCombo::of(hands_free);
  }
  {
    std::lock_guard lock(pending_mutex_);
    pending_press_.reset();
  }
  hands_free_mask_ = hands_free_down;
  dictation_injected_ = 0;
  hands_free_injected_ = 0;
  dictation_mask_ = dictation_down;
  {
    std::lock_guard lock(dictation_mutex_);
    dictation_ = KeyCombo::of(dictation);
  }
  held_ = false;
  mismatch_.reset();
}

void KeyWatch::set_sender(Sender sender) {
  std::lock_guard lock(slot_mutex_);
  slot_ = std::move(sender);
}

void KeyWatch::clear_sender() {
  Sender old;
  {
    std::lock_guard lock(slot_mutex_);
    old = std::move(slot_);
    slot_ = nullptr;
  }
  // `old` goes after the lock: the last sender closes the loop's channel.
}

void KeyWatch::pause_until(std::optional<KeyClock::time_point> deadline) {
  std::lock_guard lock(pause_mutex_);
  pause_deadline_ = deadline;
}

bool KeyWatch::paused(KeyClock::time_point now) const {
  std::lock_guard lock(pause_mutex_);
  return pause_deadline_ && now < *pause_deadline_;
}

void KeyWatch::send(FlowKeyKind kind, KeyClock::time_point at) {
  // The sender runs with this lock held, so it must not call set_sender or clear_sender. In
  // return, once clear_sender has returned, no call to the old sender is still running.
  std::lock_guard lock(slot_mutex_);
  if (slot_) (void)slot_(FlowKeyEvent{kind, at});
}

void KeyWatch::hands_free_edge(bool complete, KeyClock::time_point at, KeyClock::time_point now) {
  std::lock_guard lock(pending_mutex_);
  if (complete) {
    // While dictation is held, completing the hands-free keys is a chord and is sent at once.
    // Otherwise only the instant is noted, and the release decides whether it was a tap. During a
    // pause nothing is noted, so the release that follows sends nothing either.
    if (held_) {
      pending_press_.reset();
      if (!paused(now)) send(FlowKeyKind::HandsFree, at);
    } else {
      pending_press_ = paused(now) ? std::nullopt : std::optional(at);
    }
    return;
  }
  // The exchange uses up the pending press whatever the outcome, so one press yields at most one
  // event. Pressed at 0 ms, a release at 1200 ms sends and one at 1201 ms does not.
  const auto pressed = std::exchange(pending_press_, std::nullopt);
  if (pressed && !paused(now) && at <= *pressed + kTapLimit) send(FlowKeyKind::HandsFree, at);
}

void KeyWatch::dictation_changed(uint32_t old_mask, uint32_t new_mask, uint32_t full, KeyClock::time_point at,
                                 KeyClock::time_point now) {
  const bool was = old_mask == full, is = new_mask == full;
  if (was && !is) {
    // Release ignores the pause, so a dictation begun before it can still end. It needs held_, so
    // a Press that the pause suppressed is not followed by a lone Release.
    if (held_.exchange(false)) send(FlowKeyKind::Release, at);
  } else if (!was && is && !paused(now)) {
    held_ = true;
    send(FlowKeyKind::Press, at);
  }
}

void KeyWatch::key(uint32_t vk, bool down, bool injected, KeyClock::time_point at, KeyClock::time_point now) {
  const KeyCombo dict = dictation();
  const KeyCombo free = hands_free();
  const uint32_t dict_bits = dict.bits(vk);
  const uint32_t free_bits = free.bits(vk);

  // Injected keys never produce events or touch the main masks; they are only remembered so that
  // recheck does not take them for keys held by the user.
  if (injected) {
    if (dict_bits) down ? dictation_injected_.fetch_or(dict_bits) : dictation_injected_.fetch_and(~dict_bits);
    if (free_bits) down ? hands_free_injected_.fetch_or(free_bits) : hands_free_injected_.fetch_and(~free_bits);
    return;
  }

  bool candidate = false;
  // Runs before the dictation part, so for a key in both combinations the hands-free rules see
  // held_ as it was before this transition.
  if (free_bits) {
    const uint32_t old_mask = hands_free_mask_.load();
    const uint32_t new_mask = down ? old_mask | free_bits : old_mask & ~free_bits;
    hands_free_mask_ = new_mask;
    const uint32_t full = free.full();
    if ((old_mask == full) != (new_mask == full)) hands_free_edge(new_mask == full, at, now);
  } else if (down) {
    // Auto-repeat of a dictation key that is already down must not cancel a waiting hands-free
    // tap. Any other key-down outside the hands-free combination does, modifiers included.
    const bool repeat = dict_bits && (dictation_mask_.load() & dict_bits) == dict_bits;
    if (!repeat) {
      std::lock_guard lock(pending_mutex_);
      pending_press_.reset();
      candidate = true;
    }
  }

  if (dict_bits) {
    // Load and store are separate steps, so transitions and re-checks must come one at a time.
    // With {162, 91} the mask goes 0, 1, 3; reaching 3 sends Press, and releasing either key sends
    // Release.
    const uint32_t old_mask = dictation_mask_.load();
    const uint32_t new_mask = down ? old_mask | dict_bits : old_mask & ~dict_bits;
    dictation_mask_ = new_mask;
    dictation_changed(old_mask, new_mask, dict.full(), at, now);
    return;
  }

  if (!candidate || free_bits || paused(now) || is_modifier_key(vk)) return;
  send(vk == 27 ? FlowKeyKind::Escape : FlowKeyKind::OtherKey, at);
}

bool KeyWatch::recheck(uint32_t dictation_down, uint32_t hands_free_down, KeyClock::time_point now) {
  const KeyCombo dict = dictation();
  if (dict.size == 0) {
    mismatch_.reset();
    return false;
  }
  const KeyCombo free = hands_free();
  // Keeps only bits that are down, not injected and part of the combination, so the result is
  // comparable with the recorded mask.
  const uint32_t dict_now = dictation_down & ~dictation_injected_.load() & dict.full();
  const uint32_t free_now = hands_free_down & ~hands_free_injected_.load() & free.full();
  if (dict_now == dictation_mask_.load() && free_now == hands_free_mask_.load()) {
    mismatch_.reset();
    return false;
  }
  const std::pair seen{dict_now, free_now};
  // A difference must look the same in two checks running before it is repaired, which gives a
  // transition still on its way time to arrive. A changed difference starts the wait again.
  if (mismatch_ != seen) {
    mismatch_ = seen;
    return false;
  }
  mismatch_.reset();
  const auto t = now - kRecheckGap;
  // Dictation is repaired first, so if both combinations turn out complete, held_ is normally set
  // already and the hands-free keys count as a chord. Example: recorded 3 but really 1 sends the
  // lost Release.
  const uint32_t old_dict = dictation_mask_.exchange(dict_now);
  dictation_changed(old_dict, dict_now, dict.full(), t, now);
  if (free.size > 0) {
    const uint32_t old_free = hands_free_mask_.exchange(free_now);
    const uint32_t full = free.full();
    if ((old_free == full) != (free_now == full)) hands_free_edge(free_now == full, t, now);
  }
  return true;
}

KeyWatch& key_watch() {
  static auto* watch = new KeyWatch;  // the hook thread may still run while the program ends
  return *watch;
}
