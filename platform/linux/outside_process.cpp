/*
 * Answers questions about a process this program did not start, and can end it. The free functions
 * read /proc by pid number on each call, so their answers hold for whatever process has that
 * number at that moment. OutsideProcess instead holds a pidfd taken once in open, so ended and
 * kill_and_wait keep meaning that same process even if its number is reused later.
 */
#include "platform/outside_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace platform {

namespace {

// Streams until end of file instead of asking for a size, because /proc files report a size of
// zero.
std::optional<std::string> read_proc_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<long long> boot_time_secs() {
  const auto stat = read_proc_file("/proc/stat");
  if (!stat) return std::nullopt;
  // The leading newline ties the match to the start of a line. The 7 skipped below is the length
  // of "\nbtime ".
  const auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoll(stat->c_str() + at + 7, nullptr, 10);
}

}  // namespace

std::expected<std::chrono::system_clock::time_point, std::string> process_start_time(uint32_t pid) {
  const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::unexpected(std::string(std::strerror(ESRCH)));
  // The command name in parentheses may hold spaces and parentheses itself: fields count from the
  // last ")". starttime is field 22; after ")" come field 3 onwards.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::unexpected(std::string("unreadable /proc stat record"));
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // The loop overwrites field each time, so it ends holding field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::unexpected(std::string("unreadable /proc stat record"));
  }
  const unsigned long long ticks = std::strtoull(field.c_str(), nullptr, 10);
  const auto boot = boot_time_secs();
  const long per_second = sysconf(_SC_CLK_TCK);
  if (!boot || per_second <= 0) return std::unexpected(std::string("unreadable boot time"));
  // Ticks are scaled before dividing to keep the fraction of a second: 250 ticks at 100 per second
  // give 2500 ms.
  const auto since_boot = std::chrono::milliseconds(static_cast<long long>(ticks * 1000ULL / static_cast<unsigned long long>(per_second)));
  return std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) + since_boot;
}

std::optional<unsigned> process_uid(uint32_t pid) {
  const auto status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  // The first number on the Uid line is the real user id. strtoul skips the tab before it.
  return static_cast<unsigned>(std::strtoul(status->c_str() + at + 5, nullptr, 10));
}

// Compares each descriptor's link text with, for instance, "socket:[4711]". False also covers a
// descriptor folder that can't be opened.
bool process_holds_socket(uint32_t pid, unsigned long inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return false;
  for (const auto& entry : it) {
    char target[64];
    const ssize_t n = readlink(entry.path().c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == wanted) return true;
  }
  return false;
}

std::expected<OutsideProcess, std::string> OutsideProcess::open(uint32_t pid) {
  // Refused before the cast to the signed pid_t, where 3000000000 would turn negative.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return std::unexpected(std::string(std::strerror(ESRCH)));
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return OutsideProcess(UniqueFd(static_cast<int>(fd)), pid);
}

// A pidfd polls readable once its process has terminated. The zero timeout makes this a check
// without waiting, and a poll error counts as not ended.
bool OutsideProcess::ended() const {
  pollfd p{fd_.get(), POLLIN, 0};
  int r;
  do r = poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

bool OutsideProcess::kill_and_wait(std::chrono::milliseconds limit) {
  if (ended()) return true;
  // A failure (the process ended meanwhile, or is not ours to signal) shows in the wait.
  (void)syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0);
  // A fixed deadline, so that interrupted polls don't restart the full wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    // Clamped at zero because a negative timeout makes poll wait without end.
    const int r = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace platform
