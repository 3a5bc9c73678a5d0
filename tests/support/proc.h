// Reading other processes through /proc, for tests and benchmarks that start real programs.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test {

// The fields after "pid (comm) " of a stat file; empty once the process is gone.
inline std::string stat_rest(const std::filesystem::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string line;
  if (!std::getline(stat, line)) return {};
  const auto close = line.rfind(')');
  if (close == std::string::npos || line.size() < close + 2) return {};
  return line.substr(close + 2);
}
inline std::string proc_stat_rest(pid_t pid) { return stat_rest("/proc/" + std::to_string(pid) + "/stat"); }

// The thread of `pid` named `name` (pthread_setname_np), or -1.
inline pid_t thread_named(pid_t pid, const std::string& name) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return std::stoi(e.path().filename());
  }
  return -1;
}

// User plus system processor time in a stat line's rest (all threads, or one thread's own line
// from /proc/<pid>/task/<tid>/stat), in seconds; 0 for an empty line.
inline double cpu_seconds(const std::string& fields) {
  std::istringstream rest(fields);
  std::string skip;
  for (int i = 0; i < 11; ++i) rest >> skip;  // fields 3..13
  unsigned long long utime = 0, stime = 0;
  if (!(rest >> utime >> stime)) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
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

// WebKit's helper processes among the children of `parent` (its UI process), by name
// ("WebKitWebProces", "WebKitNetworkPr": names are cut to 15 characters).
inline std::vector<std::pair<pid_t, std::string>> webkit_helpers_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  for (pid_t kid : children_of(parent)) {
    std::ifstream comm("/proc/" + std::to_string(kid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && (name == "WebKitWebProces" || name == "WebKitNetworkPr")) out.emplace_back(kid, name);
  }
  return out;
}

// The environment `pid` started with, one "NAME=value" a line, each line between two '\n' (so
// "\nNAME=" finds a variable); empty once the process is gone.
inline std::string environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string text = "\n";
  for (char c; in.get(c);) text += c ? c : '\n';
  return text.size() > 1 ? text : std::string();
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
