#pragma once
// Which window hosts each agent session: for a session's first event the pipe server walks up
// from the hook program's process to the nearest ancestor that owns a visible top-level window
// (the terminal or editor), and remembers it. open_session reads it to bring that window forward.
// The walk reads only the hook's own parent chain; once a session is known its events cost no
// process look-up at all.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"
#include "platform/process_snapshot.h"

// One visible, unowned, titled top-level window.
struct TopWindow {
  uint64_t handle = 0;
  uint32_t pid = 0;
  std::string title;
};
using WindowLister = std::function<std::vector<TopWindow>()>;
// The window list comes from the desktop shell helpers; until one is installed the list is empty
// (sessions are then stored without a host).
void set_window_lister(WindowLister lister);

// Walks from client (never a candidate itself) up its parent chain: stops at a missing process, a
// parent id of 0, a repeated id, or a parent whose lower-cased name is on the stop list; at most
// 16 ancestors, nearest first.
std::vector<uint32_t> ancestor_walk(const platform::ProcessMap& processes, uint32_t client);
bool is_walk_stop_name(std::string_view name);
// The first ancestor (nearest first) that owns one of the windows; empty when none does.
std::vector<uint32_t> pick_session_host(const std::vector<uint32_t>& ancestors, const std::vector<TopWindow>& windows);
// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_storable_session_id(std::string_view id);

// The hook's parent process as the hook itself states it in its line (the hook has often exited
// by the time its event is handled, and its process with it); none when absent or not a process id.
std::optional<uint32_t> stated_hook_parent(const Json& event);
inline constexpr std::string_view kHookParentKey = "nubix_parent_pid";
// The hook's own process id as the hook states it; none when absent or not a process id.
std::optional<uint32_t> stated_hook_pid(const Json& event);
inline constexpr std::string_view kHookPidKey = "nubix_pid";

// Updates the registry for one event from the client process client_pid (0 when unknown). A new
// session's walk starts at the client while it still runs, else at the parent the hook stated (so
// a burst of hooks that are gone before their turn still finds its host) — but only when the id
// the hook states for itself is client_pid: a hook in a pid namespace of its own (a sandbox) names
// ids of that namespace, which are other processes here. A session whose walk finds no ancestor is
// walked again by its next event, at the cost of that one short chain.
void track_session_window(uint32_t client_pid, const Json& event, std::string_view event_name);
// Reads the process and its ancestors (platform::process_chain).
using ProcessChainReader = std::function<platform::ProcessMap(uint32_t pid)>;
// The same with the process chains and window list supplied (the OS part already done).
void track_session_window_with(uint32_t client_pid, const Json& event, std::string_view event_name,
                               const ProcessChainReader& chain, const WindowLister& windows);

// A copy of the session's host list (zero or one process id); empty when unknown.
std::vector<uint32_t> lookup_session_hosts(const std::string& session_id);
// Forgets every session (tests).
void clear_session_hosts();

inline constexpr size_t kMaxSessionHosts = 64;
inline constexpr size_t kMaxAncestors = 16;
