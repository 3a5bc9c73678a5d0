#pragma once
// Files dropped on the island: the shell hands their paths here, the island page is told, and for
// two minutes each path may be taken into the inbox once (ingest_file). Also the crash watch that
// reloads a page whose web process ended.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using SteadyTime = std::chrono::steady_clock::time_point;

// Recently dropped paths: none 120 s old or older, at most 64, the oldest first.
class RecentDrops {
 public:
  void remember(const std::vector<std::string>& paths, SteadyTime now);
  // Removes and reports the first entry equal to path (byte for byte); false when there is none.
  bool take(const std::string& path, SteadyTime now);
  size_t size() const;

 private:
  void prune(SteadyTime now);
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, SteadyTime>> entries_;
};

RecentDrops& recent_drops();

// The shell's drop on the island: remembers the paths and emits "file-drag"
// {"type":"drop","paths":[...]} to the island.
void remember_dropped_paths(const std::vector<std::string>& paths);
void announce_island_drop(const std::vector<std::string>& paths);

// Logs "webview {label}: {reason}; reloading the page", then reloads. Shared with the pill's watchdog.
void reload_webview(const std::string& label, const std::string& reason, const std::function<void()>& reload);

// What to do when a window's web process has ended: reload at most once a minute.
class CrashWatch {
 public:
  explicit CrashWatch(std::string label) : label_(std::move(label)) {}
  // Answers whether to reload now (then call reload_webview with "page process ended"); a second
  // end within a minute is logged and the page left blank.
  bool on_process_ended(SteadyTime now);
  // A page that stopped answering is only logged.
  void on_unresponsive();
  const std::string& label() const { return label_; }

 private:
  std::string label_;
  std::optional<SteadyTime> last_reload_;
};
