#include "app/agents/session_hosts.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

#include "app/foundation/util.h"

namespace {

struct SessionEntry {
  std::string session_id;
  std::vector<uint32_t> hosts;
};

struct SessionHosts {
  std::mutex mutex;
  std::deque<SessionEntry> entries;  // insertion order, oldest first
  WindowLister lister;
};

SessionHosts& session_hosts() {
  static SessionHosts state;
  return state;
}

// The Windows shell and system processes, and their counterparts on a Linux desktop: a walk that
// reaches one of them has left the user's terminal behind.
constexpr std::array<std::string_view, 22> kStopNames = {
    "explorer.exe", "services.exe", "wininit.exe", "winlogon.exe", "svchost.exe", "smss.exe",
    "csrss.exe", "system", "sihost.exe", "userinit.exe",
    "systemd", "init", "kthreadd", "login", "sshd", "gnome-shell", "gnome-session-binary",
    "plasmashell", "xfce4-session", "lxsession", "xinit", "lightdm"};

}  // namespace

void set_window_lister(WindowLister lister) {
  auto& s = session_hosts();
  std::lock_guard lock(s.mutex);
  s.lister = std::move(lister);
}

bool is_walk_stop_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return std::find(kStopNames.begin(), kStopNames.end(), lower) != kStopNames.end();
}

std::vector<uint32_t> ancestor_walk(const platform::ProcessMap& processes, uint32_t client) {
  std::vector<uint32_t> ancestors;
  std::vector<uint32_t> visited{client};
  uint32_t current = client;
  while (ancestors.size() < kMaxAncestors) {
    auto it = processes.find(current);
    if (it == processes.end()) break;
    const uint32_t parent = it->second.parent;
    if (parent == 0 || std::find(visited.begin(), visited.end(), parent) != visited.end()) break;
    auto pit = processes.find(parent);
    if (pit == processes.end()) break;
    if (is_walk_stop_name(pit->second.name)) break;
    ancestors.push_back(parent);
    visited.push_back(parent);
    current = parent;
  }
  return ancestors;
}

std::vector<uint32_t> pick_session_host(const std::vector<uint32_t>& ancestors, const std::vector<TopWindow>& windows) {
  for (uint32_t pid : ancestors)
    for (const auto& w : windows)
      if (w.pid == pid) return {pid};
  return {};
}

bool is_storable_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

namespace {

std::optional<uint32_t> stated_pid(const Json& event, std::string_view key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<int64_t>() <= 0) return std::nullopt;
  const auto pid = it->get<uint64_t>();
  if (pid == 0 || pid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(pid);
}

}  // namespace

std::optional<uint32_t> stated_hook_parent(const Json& event) { return stated_pid(event, kHookParentKey); }
std::optional<uint32_t> stated_hook_pid(const Json& event) { return stated_pid(event, kHookPidKey); }

void track_session_window_with(uint32_t client_pid, const Json& event, std::string_view event_name,
                               const ProcessChainReader& chain, const WindowLister& windows) {
  auto sid = event.find("session_id");
  if (sid == event.end() || !sid->is_string()) return;
  const std::string session = sid->get<std::string>();
  auto& s = session_hosts();
  if (event_name == "SessionEnd") {
    std::lock_guard lock(s.mutex);
    std::erase_if(s.entries, [&](const SessionEntry& e) { return e.session_id == session; });
    return;
  }
  {
    std::lock_guard lock(s.mutex);
    for (const auto& e : s.entries)
      if (e.session_id == session) return;
  }
  // A session that cannot be stored would cost the process look-up on every event.
  if (client_pid == 0 || !is_storable_session_id(session)) return;
  platform::ProcessMap processes = chain(client_pid);
  // The client has gone (or its id went to another process since): the walk goes on from the
  // parent the hook named, with the hook put back in its place. The named parent is one of this
  // system's ids only when the hook's own named id is the one the socket reported.
  if (const auto parent = stated_hook_parent(event); parent && stated_hook_pid(event) == client_pid) {
    auto self = processes.find(client_pid);
    if (self == processes.end() || self->second.parent != *parent) {
      processes = chain(*parent);
      processes.insert_or_assign(client_pid, platform::ProcessInfo{*parent, "nubix-hook"});
    }
  }
  const std::vector<uint32_t> ancestors = ancestor_walk(processes, client_pid);
  if (ancestors.empty()) return;
  std::vector<uint32_t> hosts = pick_session_host(ancestors, windows ? windows() : std::vector<TopWindow>{});
  std::lock_guard lock(s.mutex);
  std::erase_if(s.entries, [&](const SessionEntry& e) { return e.session_id == session; });
  s.entries.push_back({session, std::move(hosts)});
  while (s.entries.size() > kMaxSessionHosts) s.entries.pop_front();
}

void track_session_window(uint32_t client_pid, const Json& event, std::string_view event_name) {
  WindowLister lister;
  {
    auto& s = session_hosts();
    std::lock_guard lock(s.mutex);
    lister = s.lister;
  }
  // The client and as many ancestors as a walk collects.
  const auto chain = [](uint32_t pid) { return platform::process_chain(pid, kMaxAncestors + 1); };
  track_session_window_with(client_pid, event, event_name, chain, lister);
}

std::vector<uint32_t> lookup_session_hosts(const std::string& session_id) {
  auto& s = session_hosts();
  std::lock_guard lock(s.mutex);
  for (const auto& e : s.entries)
    if (e.session_id == session_id) return e.hosts;
  return {};
}

void clear_session_hosts() {
  auto& s = session_hosts();
  std::lock_guard lock(s.mutex);
  s.entries.clear();
}
