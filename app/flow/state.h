#pragma once
// FlowState: everything dictation keeps between two uses, one record per process, registered as
// the managed state "flow". Lock order: the key-watcher lock before the main lock, never the other
// way round; every change under the main lock is written to its file under the same lock.
#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/flow/history.h"
#include "app/flow/lists.h"
#include "app/flow/prefs.h"

class ManagedStates;

// A key transition or a pill button for the dictation loop.
enum class FlowKeyKind : uint8_t { Press, Release, OtherKey, Escape, Dictate, HandsFree, Finish, Cancel, Stop };

struct FlowKeyEvent {
  FlowKeyKind kind = FlowKeyKind::Press;
  std::chrono::steady_clock::time_point at;
};

// The running key watcher: the sending end of the loop's event channel (false once the loop has
// ended) and the key hook, which stops when the last holder lets go of it.
struct KeyWatcher {
  std::function<bool(const FlowKeyEvent&)> send;
  std::shared_ptr<void> key_hook;
};

// The fields behind the main lock.
struct FlowData {
  std::vector<Entry> history;  // newest first
  Stats stats;
  Words words;
  std::vector<Snippet> snippets;
  std::vector<AppStyle> styles;
  FlowPrefs prefs;
  std::optional<std::string> last_text;  // the last delivered text that the history did not keep
  std::filesystem::path folder;          // the Flow folder, fixed at start-up
};

struct FlowState {
  std::mutex mutex;  // main lock
  FlowData data;

  std::mutex key_watcher_mutex;  // taken before `mutex` when both are needed
  std::optional<KeyWatcher> key_watcher;
};

// Builds the state from the six files of the folder, each read once (a missing or unusable one
// gives its default alone), then prunes the history with `now`. Writes nothing but a pruned
// history.json.
std::shared_ptr<FlowState> read_flow_state(const std::filesystem::path& folder, uint64_t now);

// The start-up step: read_flow_state of flow_folder() at now_millis(), registered as "flow" unless
// a state is registered already.
void load_flow_state(ManagedStates& states);

// The preference openAtLaunch of the registered state (under its lock); true when none is registered.
bool flow_open_at_launch(const ManagedStates& states);

// Sends {kind, now} to the dictation loop when a key watcher runs; nothing otherwise.
void send_loop_event(FlowState& state, FlowKeyKind kind);

// Applies the keepDays preference to the history and saves it when something was dropped.
void prune_history(FlowData& data, uint64_t now);

// Counts one delivered dictation (caller holds the main lock): the day's and the application's
// totals, and unless keepDays is 0 a new history entry. A text without words changes nothing.
// Returns the new entry (the "flow-history" payload), none when no entry was made.
struct DeliveredDictation {
  std::string text;
  std::optional<std::string> app;  // display name
  double seconds = 0;
};
std::optional<Entry> record_dictation(FlowData& data, const DeliveredDictation& dictation, uint64_t now);

// words.json, snippets.json and styles.json: start-up reads with their defaults, and the writes of
// a replaced list.
Words load_words(const std::filesystem::path& folder);
std::vector<Snippet> load_snippets(const std::filesystem::path& folder);
std::vector<AppStyle> load_styles(const std::filesystem::path& folder);
std::expected<void, std::string> save_words(const std::filesystem::path& folder, const Words& words);
std::expected<void, std::string> save_snippets(const std::filesystem::path& folder, const std::vector<Snippet>& snippets);
std::expected<void, std::string> save_styles(const std::filesystem::path& folder, const std::vector<AppStyle>& styles);
std::expected<void, std::string> save_prefs(const std::filesystem::path& folder, const FlowPrefs& prefs);
