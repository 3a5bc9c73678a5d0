#pragma once
// The system's process list at one moment (Windows gave a toolhelp snapshot; here it is /proc):
// for each process id its parent id and its executable file name.
#include <cstdint>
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

}  // namespace platform
