/*
 * Runs a program with its standard input and output on pipes and its standard error discarded.
 * start forks the child into its own process group. The caller then feeds input once through
 * write_input_and_close, which also signals end of input, and drains read_output. check and
 * kill_all collect the child, while the destructor only closes the pipe ends.
 */
#include "platform/piped_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::expected<PipedChild, std::string> PipedChild::start(const std::string& program,
                                                         const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return std::unexpected(std::string(std::strerror(errno)));
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const std::string error = std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return std::unexpected(error);
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    setpgid(0, 0);
    // The child is killed when its parent dies. A parent that died before this call is caught by
    // the getppid comparison below.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || null_fd < 0 || dup2(null_fd, 2) < 0) _exit(127);
    // An ignored SIGPIPE would otherwise stay ignored across exec.
    signal(SIGPIPE, SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so that a kill right after the start reaches the group
  close(in[0]);
  close(out[1]);
  return PipedChild(pid, in[1], out[0]);
}

// Clearing the source keeps its destructor from closing descriptors that now belong here.
PipedChild::PipedChild(PipedChild&& other) noexcept : pid_(other.pid_), in_fd_(other.in_fd_), out_fd_(other.out_fd_) {
  other.pid_ = -1;
  other.in_fd_ = -1;
  other.out_fd_ = -1;
}

PipedChild::~PipedChild() {
  if (in_fd_ >= 0) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
}

void PipedChild::write_input_and_close(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  close(in_fd_);
  in_fd_ = -1;
}

// Returns 0 at end of output and a negative value on error.
long PipedChild::read_output(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = read(out_fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

// Reports Ended once: waitpid collects the child then, so a later call finds nothing to wait for
// and gives Failed.
PipedChild::State PipedChild::check() {
  if (pid_ <= 0) return State::Failed;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return State::Running;
  if (r == pid_) return State::Ended;
  return State::Failed;
}

void PipedChild::kill_all() {
  if (pid_ <= 0) return;
  // The negative pid addresses the whole group, so processes the child started in it die too.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace platform
