#include "platform/memory_trim.h"

#include <malloc.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform {
namespace {

std::expected<std::string, std::string> read_proc(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(path) + ": " + std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::string(path) + ": " + std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::size_t kib_field(std::string_view line, std::string_view name) {
  line.remove_prefix(name.size());
  return std::strtoull(std::string(line).c_str(), nullptr, 10) * 1024;
}

std::size_t pss_now() { return rollup_bytes("Pss:"); }

struct Mapping {
  std::uintptr_t start = 0, end = 0;
  bool candidate = false;  // a private, read-only mapping of a regular file
  bool copied = true;      // holds a page of its own, until its Anonymous field says none
  bool special = false;    // locked, I/O or raw page frames: never touched
};

// "start-end perms offset dev inode path"
Mapping parse_header(std::string_view line) {
  Mapping m;
  const auto dash = line.find('-');
  const auto space = line.find(' ');
  if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) return m;
  m.start = std::strtoull(std::string(line.substr(0, dash)).c_str(), nullptr, 16);
  m.end = std::strtoull(std::string(line.substr(dash + 1, space - dash - 1)).c_str(), nullptr, 16);
  const std::string_view perms = line.substr(space + 1, 4);
  // The path starts after the five fields; only a real file's path begins with '/'.
  const auto slash = line.find(" /");
  if (slash == std::string_view::npos || perms.size() < 4) return m;
  const std::string_view path = line.substr(slash + 1);
  const bool file = !path.starts_with("/dev/") && !path.starts_with("/memfd:") && !path.starts_with("/SYSV");
  m.candidate = file && perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p';
  return m;
}

}  // namespace

std::size_t rollup_bytes(const char* field) {
  auto text = read_proc("/proc/self/smaps_rollup");
  if (!text) return 0;
  const std::string_view name = field;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with(name)) return kib_field(line, name);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}

std::expected<ReleasedPages, std::string> release_file_pages() {
  auto smaps = read_proc("/proc/self/smaps");
  if (!smaps) return std::unexpected(smaps.error());
  ReleasedPages out;
  out.pss_before = pss_now();

  std::vector<Mapping> mappings;
  std::string_view rest = *smaps;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // A mapping's header starts with its hex address; its fields start with a capital name.
    const char c = line.empty() ? '\0' : line[0];
    const bool header = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (header) {
      mappings.push_back(parse_header(line));
      continue;
    }
    if (mappings.empty()) continue;
    Mapping& m = mappings.back();
    if (line.starts_with("Anonymous:")) {
      m.copied = kib_field(line, "Anonymous:") > 0;
    } else if (line.starts_with("VmFlags:")) {
      for (std::string_view flag : {" lo", " io", " pf"})
        if (line.find(flag) != std::string_view::npos) m.special = true;
    }
  }

  // A clean page of a private file mapping is the file's page: unmapping it is what the kernel
  // does under memory pressure, and the next touch maps it again. A copied page would be lost, so
  // a mapping holding one is skipped whole (nothing can write a read-only mapping meanwhile).
  for (const Mapping& m : mappings) {
    if (!m.candidate || m.copied || m.special || m.end <= m.start) continue;
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) ++out.mappings;
  }
  out.pss_after = pss_now();
  return out;
}

void release_buffer_pages(const void* data, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (first + page - 1) / page * page;
  const std::uintptr_t end = (first + bytes) / page * page;
  // Anonymous private memory (the heap, a large allocation's own mapping) reads back as zeros.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void return_free_heap() { ::malloc_trim(0); }

}  // namespace platform
