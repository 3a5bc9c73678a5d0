/*
 * Reads parent links and image names of processes from /proc. snapshot_processes covers the
 * numbered folders, while process_chain follows parent links up from one pid. Both build entries
 * with read_process and leave out a process that vanishes in between, so a map is not one
 * consistent instant.
 */
#include "platform/process_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// A single read is enough, as the fields used stand at the start of the record. Failure gives an
// empty string, which read_process rejects.
std::string read_small(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> image_path_at(const std::string& dir) {
  char target[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  std::string path(target, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds this suffix to the link once the running file has been removed or replaced.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// The file name of the running image; comm (cut to 15 bytes by the kernel) when the link is closed to us.
std::string image_name(const std::string& dir, const std::string& comm) {
  auto path = image_path_at(dir);
  if (!path) return comm;
  auto slash = path->rfind('/');
  return slash == std::string::npos ? *path : path->substr(slash + 1);
}

// One process's entry from its folder; none when it is gone. stat reads "pid (comm) state ppid ...";
// comm may hold spaces and parentheses, so the last ')' ends it.
std::optional<ProcessInfo> read_process(const std::string& dir) {
  const std::string stat = read_small(dir + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  const std::string comm = stat.substr(open + 1, close - open - 1);
  unsigned long ppid = 0;
  char state = 0;
  // From "12 (a b) S 7 ..." this reads state S and parent 7.
  if (std::sscanf(stat.c_str() + close + 1, " %c %lu", &state, &ppid) != 2) return std::nullopt;
  return ProcessInfo{static_cast<uint32_t>(ppid), image_name(dir, comm)};
}

}  // namespace

ProcessMap snapshot_processes() {
  ProcessMap map;
  DIR* proc = ::opendir("/proc");
  if (!proc) return map;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    // Skips names such as "self", where the number doesn't reach the end of the name.
    if (!end || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
    if (auto info = read_process(std::string("/proc/") + e->d_name)) map[static_cast<uint32_t>(pid)] = std::move(*info);
  }
  ::closedir(proc);
  return map;
}

ProcessMap process_chain(uint32_t pid, size_t limit) {
  ProcessMap map;
  // Stops at parent 0, at the limit or at a pid already seen; the last guards against a circle
  // when numbers are reused during the walk.
  while (pid != 0 && map.size() < limit && !map.contains(pid)) {
    auto info = read_process("/proc/" + std::to_string(pid));
    if (!info) break;
    // Read before info is moved into the map.
    const uint32_t parent = info->parent;
    map.emplace(pid, std::move(*info));
    pid = parent;
  }
  return map;
}

uint32_t parent_process_id() { return static_cast<uint32_t>(::getppid()); }
uint32_t own_process_id() { return static_cast<uint32_t>(::getpid()); }

std::optional<std::string> process_image_path(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return image_path_at("/proc/" + std::to_string(pid));
}

}  // namespace platform
