/*
 * Connects the global key hook to the dictation loop and takes both down again. The hook's
 * callbacks feed the shared key watch, which sends events through a channel to the loop thread.
 * watch_flow_keys sets the combinations and the sender before it starts the hook, then stores the
 * watcher in FlowState under key_watcher_mutex. stop_flow_keys takes that watcher out, and
 * dropping it ends the threads.
 */
#include "app/flow/flow_keys.h"

#include <pthread.h>

#include <thread>

#include "app/flow/dictation_loop.h"
#include "app/flow/key_watch.h"
#include "app/flow/pill.h"
#include "app/foundation/log.h"
#include "platform/key_hook.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHookReady = std::chrono::seconds(3);

// What dropping the key watcher stops: the hook thread first, then the event slot is emptied, and
// the loop thread is told to end and waited for.
struct WatcherThreads {
  std::unique_ptr<platform::KeyHook> hook;
  std::shared_ptr<FlowKeyChannel> channel;
  std::thread loop;

  // Stop is pushed here even if stop_flow_keys has sent one, so the loop also ends when the record
  // is simply dropped. An extra Stop does no harm: it is refused or cleared once the receiver has
  // ended.
  ~WatcherThreads() {
    hook.reset();
    key_watch().clear_sender();
    if (!loop.joinable()) return;
    (void)channel->push(FlowKeyEvent{FlowKeyKind::Stop, Clock::now()});
    // The loop may hold the last reference to FlowState, and with it to this record.
    if (loop.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, so here the loop is left to run out on its own.
      loop.detach();
    } else {
      loop.join();
    }
  }
};

platform::KeyHookCallbacks hook_callbacks() {
  platform::KeyHookCallbacks c;
  c.key = [](uint32_t vk, bool down, bool injected, Clock::time_point at) {
    key_watch().key(vk, down, injected, at, Clock::now());
  };
  // Compares what the watch believes with the keys that are down right now, and hands the verdict
  // back to the hook.
  c.tick = [] {
    KeyWatch& watch = key_watch();
    const auto dictation = watch.dictation_combo();
    const auto hands_free = watch.hands_free_combo();
    return watch.recheck(platform::keys_down_mask(dictation), platform::keys_down_mask(hands_free), Clock::now());
  };
  c.reinstalled = [](const std::expected<void, std::string>& r) {
    if (r) {
      app_log(
          "flow: the dictation keys differed from what the key hook saw (it misses keys when Nubix answers too "
          "slowly, or across a lock screen); set again");
    } else {
      app_log("flow: the key hook can't be set again: " + r.error());
    }
  };
  return c;
}

}  // namespace

void watch_flow_keys(const std::shared_ptr<FlowState>& flow) {
  std::lock_guard watcher_lock(flow->key_watcher_mutex);
  if (flow->key_watcher) return;
  FlowPrefs prefs;
  {
    std::lock_guard lock(flow->mutex);
    prefs = flow->data.prefs;
  }
  auto channel = std::make_shared<FlowKeyChannel>();

  std::vector<uint32_t> hands_free = hands_free_codes(prefs.freeKeys);
  const std::vector<uint32_t> dictation = dictation_key_codes(prefs.key, prefs.customKeys);
  // One shared key is enough to give up the whole hands-free combination: with codes 1 and 2
  // against a dictation key of 2, the list is emptied.
  for (uint32_t code : hands_free) {
    if (std::find(dictation.begin(), dictation.end(), code) == dictation.end()) continue;
    app_log("flow: the hands-free key " + key_list_text(hands_free) + " shares a key with the dictation key " +
            key_list_text(dictation) + "; two taps instead");
    hands_free.clear();
    break;
  }
  KeyWatch& watch = key_watch();
  watch.set_combinations(dictation, hands_free, platform::keys_down_mask(dictation),
                         platform::keys_down_mask(hands_free));
  // Set before the hook starts, so that its first key already has a channel to go to.
  watch.set_sender(flow_key_sender(channel));

  auto threads = std::make_shared<WatcherThreads>();
  threads->channel = channel;
  if (auto hook = platform::start_key_hook("bravik-flow-key", hook_callbacks(), kHookReady)) {
    threads->hook = std::move(*hook);
  } else {
    app_log("flow: the key can't be watched: " + hook.error());
  }
  try {
    threads->loop = std::thread(dictation_loop, flow, channel);
  } catch (const std::system_error&) {
    // The watcher is kept all the same: turning dictation off and on again tries anew.
  }
  // This is a second sender besides the key watch's, so the channel stays open until both are
  // gone.
  flow->key_watcher = KeyWatcher{flow_key_sender(channel), threads};

  update_pill([](PillState& s) { s.enabled = true; });
  app_log("flow dictation on (" + dictation_key_label(prefs) + ")");
}

void stop_flow_keys(FlowState& flow) {
  std::optional<KeyWatcher> watcher;
  {
    std::lock_guard lock(flow.key_watcher_mutex);
    // The watcher is only moved out under the mutex; it is dropped when this function returns, so
    // the wait for the loop thread happens without the lock.
    watcher = std::exchange(flow.key_watcher, std::nullopt);
  }
  if (!watcher) return;
  if (watcher->send) (void)watcher->send(FlowKeyEvent{FlowKeyKind::Stop, Clock::now()});
}
