#pragma once
// The system's process list at one moment (Windows gave a toolhelp snapshot; here it is /proc):
// for each process id its parent id and its executable file name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform {

struct ProcessInfo {
  uint32_t parent = 0;
  std::string name;  // executable file name ("bash", "gnome-terminal-server")
};
using ProcessMap = std::unordered_map<uint32_t, ProcessInfo>;

// Empty when /proc cannot be read. Processes that end while the list is read are left out.
ProcessMap snapshot_processes();

// The part of the list that an ancestor walk from pid reads: pid and its parents, nearest first,
// at most `limit` processes, ending at a process that is gone, a parent id of 0 or a repeated id.
// It reads a file or two per process instead of the whole list. Empty when pid is not running.
ProcessMap process_chain(uint32_t pid, size_t limit);

// This process's parent, and this process, as the pid namespace it runs in numbers them.
uint32_t parent_process_id();
uint32_t own_process_id();

// The full path of the process's running image (Windows: QueryFullProcessImageNameW; here the
// /proc/<pid>/exe link, without the " (deleted)" mark of a replaced file). None when the process
// has ended or its link is closed to us (another user's process).
std::optional<std::string> process_image_path(uint32_t pid);

}  // namespace platform
