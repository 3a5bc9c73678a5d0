#pragma once
// Starting other programs. On Windows a child ran without a console window, inside a job object
// that ended the whole tree when closed, and inherited only the handles on an explicit list. Here
// a child gets its own process group (the tree is ended with kill(-pgid)), dies with its parent
// (PR_SET_PDEATHSIG), and inherits no descriptor but its standard streams and the listed ones.
// No argument ever passes through a shell.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// A one-way pipe for a child's standard stream; both ends close-on-exec (spawn passes the child's
// end on as its stream).
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};
std::expected<PipeEnds, std::string> make_pipe();
// Writes every byte, retrying interrupted writes. A reader that went away gives an error, never
// SIGPIPE. The error is the errno text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);
// Reads what is there, up to `size` bytes (blocking until some arrive); 0 at the end of the stream.
std::expected<size_t, std::string> read_some(int fd, char* buffer, size_t size);
// Reads to the end of the stream, retrying interrupted reads; stops early once more than
// `stop_after` bytes are in (the caller sees the overflow in the size). The error is the errno text.
std::expected<std::string, std::string> read_to_end(int fd, size_t stop_after = SIZE_MAX);

// A prepared command, owned by the caller.
struct Command {
  std::string program;                // a path, or a bare name looked up on PATH
  std::vector<std::string> args;      // without the program itself
  // Changes to the inherited environment, applied in order: a value sets, nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::string> cwd;     // the child's working folder; the caller's when unset
};

struct SpawnOptions {
  // The child's standard streams; -1 gives the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Further descriptors the child keeps under the same numbers; every other one is closed.
  std::vector<int> keep_fds;
};

// How a child ended: exit code, or the signal that killed it.
struct ExitStatus {
  bool signalled = false;
  int code = 0;  // exit code, or signal number when signalled
  bool success() const { return !signalled && code == 0; }
  // "exit code: 3" or "signal: 9".
  std::string text() const;
};

// The first executable file called `name` in the folders of PATH (a name holding "/" is taken as
// it is); nullopt when there is none.
std::optional<std::string> resolve_program(const std::string& name);

// Whether path names a regular file (links followed) that this user may execute.
bool is_executable_regular_file(const std::string& path);

// A started child, leader of its own process group. Destroying a Process that was not waited for
// ends its group and reaps it, so a child never outlives its owner by accident.
class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Without blocking: the exit status once the child has ended (it stays a zombie, unreaped, so
  // its group id cannot be reused before reap()), nullopt while it runs, or the error.
  std::expected<std::optional<ExitStatus>, std::string> poll_exit();
  // Sends SIGKILL to the child's whole process group (the child and whatever it started and did
  // not move to a group of its own). An already ended group is no error.
  std::expected<void, std::string> kill_tree();
  // Sends SIGKILL to the child alone. An already ended child is no error.
  std::expected<void, std::string> kill();
  // Waits for the child to end (at most `limit` when given) and collects its status.
  std::expected<ExitStatus, std::string> reap(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;  // set once reaped
};

// Starts the command as the leader of a new process group. The child is killed (SIGKILL) when the
// thread that started it ends (PR_SET_PDEATHSIG follows the starting thread, not the process), so
// start children that must live on from a long-lived thread (the main thread, a pool worker). The error is the system's text of why it could not start
// (program not found, not executable, bad working folder...).
std::expected<Process, std::string> spawn(const Command& command, const SpawnOptions& options = {});

// Starts the command fully detached (own session, reparented to init, all streams on the null
// device) and does not wait for it: for handing a file or address to a desktop program that must
// outlive us. Returns once the program has been executed, or the reason it could not be.
std::expected<void, std::string> spawn_detached(const Command& command);

}  // namespace platform
