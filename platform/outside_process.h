#pragma once
// A process this program did not start, named by its id (Windows: OpenProcess with SYNCHRONIZE,
// QUERY_LIMITED_INFORMATION and TERMINATE, then GetProcessTimes and the image path). Here a pidfd
// holds the process: it keeps naming the same process even after its id is reused, tells when the
// process ends and delivers signals to exactly that process. What is read about an outside pid
// comes from /proc.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform {

// The start time of a process as wall-clock time (/proc/<pid>/stat's start tick plus the boot
// time of /proc/stat); the error text when the process is gone or its record cannot be read.
std::expected<std::chrono::system_clock::time_point, std::string> process_start_time(uint32_t pid);
// The real user id that owns the process (/proc/<pid>/status); none when it cannot be read.
std::optional<unsigned> process_uid(uint32_t pid);
// True when one of the process's open descriptors is the socket with this inode (/proc/<pid>/fd).
bool process_holds_socket(uint32_t pid, unsigned long inode);

class OutsideProcess {
 public:
  // Opens a pidfd for the process; the error is the system's text ("No such process", …).
  static std::expected<OutsideProcess, std::string> open(uint32_t pid);

  OutsideProcess(OutsideProcess&&) noexcept = default;
  OutsideProcess& operator=(OutsideProcess&&) noexcept = default;

  uint32_t pid() const { return pid_; }
  // True once the process has ended (never blocks).
  bool ended() const;
  // Sends SIGKILL to the process and waits at most `limit` for it to end; true when it ended.
  bool kill_and_wait(std::chrono::milliseconds limit);

 private:
  OutsideProcess(UniqueFd fd, uint32_t pid) : fd_(std::move(fd)), pid_(pid) {}
  UniqueFd fd_;
  uint32_t pid_ = 0;
};

}  // namespace platform
