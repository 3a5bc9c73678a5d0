// Reading other processes through /proc, for tests and benchmarks that start real programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test {

// The fields after "pid (comm) " of /proc/<pid>/stat; empty once the process is gone.
inline std::string proc_stat_rest(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {};
  const auto close = line.rfind(')');
  if (close == std::string::npos || line.size() < close + 2) return {};
  return line.substr(close + 2);
}

// How many entries a folder such as /proc/self/fd holds (dot entries aside); the listing's own
// descriptor counts when the folder is /proc/self/fd.
inline size_t entries_in(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
inline size_t open_descriptors() { return entries_in("/proc/self/fd") - 1; }
inline size_t running_threads() { return entries_in("/proc/self/task"); }

// The live children of `parent`.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream rest(proc_stat_rest(std::stoi(name)));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// Waits up to `limit` for `pid` to end; a zombie waiting for its reaper counts as ended.
inline bool process_ended(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string rest = proc_stat_rest(pid);
    if (rest.empty() || rest[0] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace test
