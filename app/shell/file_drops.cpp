/*
 * Remembers the paths of recent file drops and decides whether a page whose process ended may be
 * reloaded. Dropped paths go into one process-wide, mutex-guarded list, from which take removes
 * them one at a time.
 */
#include "app/shell/file_drops.h"

#include "app/foundation/log.h"
#include "app/island/emit.h"

namespace {
constexpr auto kDropLife = std::chrono::seconds(120);
constexpr size_t kMaxDrops = 64;
}  // namespace

// Expects the caller to hold mutex_. With the 120 s life, a path remembered at 0 s is still there
// at 119 s and gone at 120 s.
void RecentDrops::prune(SteadyTime now) {
  while (!entries_.empty() && now - entries_.front().second >= kDropLife) entries_.pop_front();
  // Entries are appended in clock order, but keep the rule exact for any later entry too.
  std::erase_if(entries_, [&](const auto& e) { return now - e.second >= kDropLife; });
}

void RecentDrops::remember(const std::vector<std::string>& paths, SteadyTime now) {
  std::lock_guard lock(mutex_);
  prune(now);
  for (const auto& p : paths) entries_.emplace_back(p, now);
  while (entries_.size() > kMaxDrops) entries_.pop_front();
}

// Each match uses up one entry: a path dropped twice can be taken twice, then no more.
bool RecentDrops::take(const std::string& path, SteadyTime now) {
  std::lock_guard lock(mutex_);
  prune(now);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == path) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

size_t RecentDrops::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

RecentDrops& recent_drops() {
  static RecentDrops drops;
  return drops;
}

void remember_dropped_paths(const std::vector<std::string>& paths) {
  recent_drops().remember(paths, std::chrono::steady_clock::now());
}

void announce_island_drop(const std::vector<std::string>& paths) {
  // Recorded before the event goes out, so a take that follows the event can find the paths.
  remember_dropped_paths(paths);
  Json list = Json::array();
  for (const auto& p : paths) list.push_back(p);
  emit_island("file-drag", Json{{"type", "drop"}, {"paths", list}});
}

// A refusal leaves last_reload_ as it was: after a reload at 0 s, an end at 59 s is refused and
// one at 60 s reloads.
bool CrashWatch::on_process_ended(SteadyTime now) {
  if (last_reload_ && now - *last_reload_ < std::chrono::seconds(60)) {
    app_log("webview " + label_ + ": page process ended again within a minute; left blank");
    return false;
  }
  last_reload_ = now;
  return true;
}

void CrashWatch::on_unresponsive() { app_log("webview " + label_ + ": page not answering"); }

void reload_webview(const std::string& label, const std::string& reason, const std::function<void()>& reload) {
  app_log("webview " + label + ": " + reason + "; reloading the page");
  if (reload) reload();
}
