#pragma once
// Watching every key of the desktop without taking any away: what Windows' low-level keyboard hook
// (WH_KEYBOARD_LL) and GetAsyncKeyState gave. Here an XRecord context on a thread of its own sees
// every key press and release of the display (also of grabbed keys), and XQueryKeymap tells which
// keys are down now. Keys are reported as Windows virtual-key codes (the codes the preferences
// keep), mapped from the keysym of the key's first level; a key without a Windows code is 0.
//
// A transition's instant comes from the X server's time stamp: on a local display (Xorg, Xvfb) that
// is the monotonic clock in milliseconds, the clock steady_clock reads, which stands for
// GetTickCount. An event stamped more than 5 s away from now is dated now.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace platform {

// The Windows virtual-key code of an X keysym (Control_R 163, ISO_Level3_Shift 165, Escape 27,
// "a" 65...); 0 when Windows has none.
uint32_t vk_from_keysym(uint32_t keysym);

// Whether the key with that virtual-key code is the same key as a pressed key of code `pressed`:
// equal codes, or the side-neutral Shift, Ctrl and Alt (16, 17, 18) against either side's key.
bool vk_matches(uint32_t code, uint32_t pressed);

// The instant of a key transition stamped `event_ms` (X server time) when the server's clock reads
// `server_now_ms` and this process's clock `now`: now minus the event's age when the age is at most
// 5,000 ms, else now.
std::chrono::steady_clock::time_point key_instant(std::chrono::steady_clock::time_point now, uint32_t server_now_ms,
                                                  uint32_t event_ms);
// The X server's clock on a local display: the monotonic clock in milliseconds, cut to 32 bits.
uint32_t server_clock_ms(std::chrono::steady_clock::time_point now);

struct KeyHookCallbacks {
  // One transition on the hook thread: the key's code, down or up, whether this program sent it
  // (take_synthetic_key), and its instant. Must return quickly.
  std::function<void(uint32_t vk, bool down, bool injected, std::chrono::steady_clock::time_point at)> key;
  // Every 200 ms on the hook thread; true asks for the hook to be set again (a new record context).
  std::function<bool()> tick;
  // The outcome of each such new start (its error text on failure; the thread goes on without a
  // hook, ticking, until a later tick asks again).
  std::function<void(const std::expected<void, std::string>&)> reinstalled;
};

// The running hook thread; destroying it stops the thread and waits for it.
class KeyHook {
 public:
  virtual ~KeyHook() = default;
};

// Starts the thread `thread_name` (at most 15 bytes), which opens its own display connections and
// installs the hook, and waits at most `ready_limit` for it: the hook, or why it could not be set
// ("the keyboard hook did not start" when the thread stayed silent).
std::expected<std::unique_ptr<KeyHook>, std::string> start_key_hook(const std::string& thread_name,
                                                                    KeyHookCallbacks callbacks,
                                                                    std::chrono::milliseconds ready_limit);

// Which of the codes are down now: bit i for codes[i] (a side-neutral code for either side's key).
// 0 without a display. Any thread; each thread keeps its own display connection.
uint32_t keys_down_mask(std::span<const uint32_t> codes);

}  // namespace platform
