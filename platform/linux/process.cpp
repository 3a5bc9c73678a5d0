/*
 * Starts programs, tracks and ends them, and moves bytes through pipes. Both spawn functions
 * prepare a Launch before fork, since the child may not allocate, and the child then resets
 * signals, arranges its descriptors and calls execve. A close-on-exec pipe tells the parent how
 * that went: end of file for success, an errno for failure. spawn hands back a Process that owns
 * the child and its group, while spawn_detached lets the program go.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Everything the child needs, built before fork: after fork only async-signal-safe calls are made.
struct ExecPlan {
  std::string exe;
  std::vector<std::string> arg_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::optional<std::string> cwd;

  // Points argv and envp at the strings; called once the plan sits where it stays (moving the
  // strings would move short ones' characters and leave the pointers dangling).
  void bind() {
    argv.clear();
    envp.clear();
    for (auto& a : arg_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// The PATH the child will have. An entry in command.env overrides the inherited one, the last
// entry wins, and one without a value unsets it, which sends lookup to its built-in folders.
std::optional<std::string> path_of(const Command& command) {
  std::optional<std::string> path;
  if (const char* p = std::getenv("PATH")) path = p;
  for (const auto& [name, value] : command.env)
    if (name == "PATH") path = value;
  return path;
}

bool is_executable_file(const std::string& candidate) {
  struct stat st{};
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

std::optional<std::string> lookup(const std::string& name, const std::optional<std::string>& path) {
  if (name.empty()) return std::nullopt;
  // A name with a slash skips the search and is not checked here. If it is relative, execve
  // resolves it after the child's chdir, so against command.cwd.
  if (name.find('/') != std::string::npos) return name;
  const std::string folders = path.value_or("/bin:/usr/bin");
  size_t start = 0;
  while (true) {
    const size_t end = folders.find(':', start);
    std::string dir = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // By Unix convention an empty PATH element means the current directory: "/a::/b" is searched
    // as "/a", ".", "/b".
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

std::expected<ExecPlan, std::string> plan_exec(const Command& command) {
  ExecPlan plan;
  auto exe = lookup(command.program, path_of(command));
  if (!exe) return std::unexpected(errno_text(ENOENT));
  plan.exe = *exe;
  // argv[0] stays the name as the caller gave it, while exe holds the path that was found.
  plan.arg_storage.push_back(command.program);
  plan.arg_storage.insert(plan.arg_storage.end(), command.args.begin(), command.args.end());
  for (char** e = environ; e && *e; ++e) plan.env_storage.emplace_back(*e);
  for (const auto& [name, value] : command.env) {
    const std::string prefix = name + "=";
    // The old entry goes first so that the name occurs once. The "=" in the prefix keeps PATH from
    // also matching PATH_EXTRA. A variable without a value is thus removed from the child's
    // environment.
    std::erase_if(plan.env_storage, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) plan.env_storage.push_back(prefix + *value);
  }
  plan.cwd = command.cwd;
  return plan;
}

using Fd = UniqueFd;

// Child side, async-signal-safe only. Reports errno through `report` and ends on failure.
[[noreturn]] void fail_child(int report) {
  // Saved first, because write may change errno.
  const int err = errno;
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  // _exit rather than exit, which would run the parent's exit handlers and flush its copied stream
  // buffers a second time.
  _exit(127);
}

// Exec keeps the blocked mask as well as ignored signals, so both are cleared. sigaction refuses
// SIGKILL and SIGSTOP, and that result is not needed.
void reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);  // ignored ones survive exec otherwise
}

// Puts `sources` on 0, 1, 2, clears close-on-exec on the kept descriptors and closes every other
// descriptor except `report` (close-on-exec: it closes itself when exec succeeds).
void arrange_fds(const int sources[3], const std::vector<int>& keep_sorted, int report) {
  // All three sources are first copied to 3 or above. With sources {5, 0, 1}, a direct dup2(5, 0)
  // would overwrite descriptor 0 before it could become the child's output.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) fail_child(report);
  }
  // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive exec.
  for (int i = 0; i < 3; ++i)
    if (dup2(moved[i], i) < 0) fail_child(report);
  for (int fd : keep_sorted)
    if (fd > 2 && fd != report && fcntl(fd, F_SETFD, 0) < 0) fail_child(report);
  // With keep_sorted {5, 9} this closes 3 to 4, 6 to 8 and 10 upwards, including the temporary
  // copies in moved. It relies on ascending order; a duplicate closes nothing, since next is
  // already past it.
  unsigned next = 3;
  auto close_until = [&](unsigned stop) {  // closes [next, stop)
    if (stop > next) close_range(next, stop - 1, 0);
  };
  // keep_sorted holds `report` too, so it is skipped like the kept ones.
  for (int fd : keep_sorted) {
    if (fd < 3) continue;
    close_until(static_cast<unsigned>(fd));
    next = static_cast<unsigned>(fd) + 1;
  }
  close_range(next, ~0U, 0);
}

[[noreturn]] void exec_child(const ExecPlan& plan, int report) {
  if (plan.cwd && chdir(plan.cwd->c_str()) != 0) fail_child(report);
  execve(plan.exe.c_str(), plan.argv.data(), plan.envp.data());
  // Reached only when execve failed, as it doesn't return on success.
  fail_child(report);
}

// Waits for the child's report: EOF means exec happened; otherwise the errno of the failure.
std::optional<int> read_report(int fd) {
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == sizeof err) return err;
  return std::nullopt;
}

// The waits here don't ask for stopped children, so a status that is not a signal death is an
// exit.
ExitStatus status_from_wait(int st) {
  if (WIFSIGNALED(st)) return ExitStatus{true, WTERMSIG(st)};
  return ExitStatus{false, WEXITSTATUS(st)};
}

// What every start needs before fork: the plan, /dev/null for the streams nobody gives, and the
// pipe through which the child reports a failed exec. Filled where it stays (see ExecPlan::bind).
struct Launch {
  ExecPlan plan;
  Fd null_fd;
  Fd report_r;
  Fd report_w;

  std::expected<void, std::string> prepare(const Command& command) {
    auto planned = plan_exec(command);
    if (!planned) return std::unexpected(planned.error());
    plan = std::move(*planned);
    // Must follow the move above: the pointers have to refer to the strings in their final place.
    plan.bind();
    null_fd = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0) return std::unexpected(errno_text(errno));
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    report_r = std::move(pipe->read);
    report_w = std::move(pipe->write);
    return {};
  }
};

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<PipeEnds, std::string> make_pipe() {
  int p[2];
  // Close-on-exec is set atomically with creation, so a program started by another thread at that
  // moment can't inherit the ends.
  if (pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  return PipeEnds{UniqueFd(p[0]), UniqueFd(p[1])};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  // SIGPIPE is blocked for this thread only while writing; one raised meanwhile is taken back out.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int err = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {  // no progress and no reason given: an error rather than a spin
      err = EIO;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE) {
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that the caller had already blocked is left pending for the caller. Otherwise it
    // must be consumed before the old mask returns, or it would be delivered then and by default
    // end the process.
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
      const timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err) return std::unexpected(errno_text(err));
  return {};
}

// A result of 0 means end of file.
std::expected<size_t, std::string> read_some(int fd, char* buffer, size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
}

// The limit is tested between reads, so up to stop_after + 65536 bytes can come back. A result
// longer than stop_after tells the caller that the input went over the limit.
std::expected<std::string, std::string> read_to_end(int fd, size_t stop_after) {
  std::string bytes;
  char buf[65536];
  while (bytes.size() <= stop_after) {
    auto n = read_some(fd, buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  return bytes;
}

std::string ExitStatus::text() const {
  return (signalled ? "signal: " : "exit code: ") + std::to_string(code);
}

bool is_executable_regular_file(const std::string& path) { return is_executable_file(path); }

std::optional<std::string> resolve_program(const std::string& name) {
  // Unlike lookup, this checks a name with a slash too, so a returned path was an executable
  // regular file at that time.
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? std::optional(name) : std::nullopt;
  return lookup(name, path_of(Command{}));
}

Process::~Process() {
  if (running()) {
    (void)kill_tree();
    (void)reap();
  }
}

// The source is left without a pid, so its methods answer "no process" and the child has one
// owner.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended and collected before its pid is overwritten, as nothing else
    // here could reach it afterwards.
    if (running()) {
      (void)kill_tree();
      (void)reap();
    }
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

std::expected<std::optional<ExitStatus>, std::string> Process::poll_exit() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected("no process");
  siginfo_t info{};
  // WNOWAIT looks at the exit without collecting it. The pid therefore stays reserved, kill_tree
  // can still reach the group's remaining members, and reap must still be called.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
  // With WNOHANG, waitid also succeeds when the child is still running. The zeroed si_pid tells
  // the two apart.
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  if (info.si_code == CLD_EXITED) return std::optional(ExitStatus{false, info.si_status});
  return std::optional(ExitStatus{true, info.si_status});
}

// Signals the group led by the child. After reap nothing is sent, because the number may have been
// given to another process. A group that is already gone counts as success.
std::expected<void, std::string> Process::kill_tree() {
  if (pid_ <= 0) return std::unexpected("no process");
  if (status_ || ::kill(-pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return std::unexpected(errno_text(errno));
}

// Signals the child alone; others in its group keep running.
std::expected<void, std::string> Process::kill() {
  if (pid_ <= 0) return std::unexpected("no process");
  if (status_ || ::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return std::unexpected(errno_text(errno));
}

// Without a limit this blocks until the child ends. With one it checks every 5 ms, and a limit of
// zero still makes one check. Running out of time leaves the child untouched, so the call can be
// repeated.
std::expected<ExitStatus, std::string> Process::reap(std::optional<std::chrono::milliseconds> limit) {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected("no process");
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (true) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, limit ? WNOHANG : 0);
    if (r == pid_) {
      // Kept because a child can be collected only once; later calls answer from here.
      status_ = status_from_wait(st);
      return *status_;
    }
    if (r < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
    if (r == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("still running");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

std::expected<Process, std::string> spawn(const Command& command, const SpawnOptions& options) {
  Launch launch;
  if (auto ready = launch.prepare(command); !ready) return std::unexpected(ready.error());
  auto& [plan, null_fd, report_r, report_w] = launch;

  const int sources[3] = {options.stdin_fd >= 0 ? options.stdin_fd : null_fd.get(),
                          options.stdout_fd >= 0 ? options.stdout_fd : null_fd.get(),
                          options.stderr_fd >= 0 ? options.stderr_fd : null_fd.get()};
  std::vector<int> keep = options.keep_fds;
  // The report pipe has to outlive arrange_fds, or a failed exec could not be told to the parent.
  keep.push_back(report_w.get());
  std::sort(keep.begin(), keep.end());
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(errno_text(errno));
  if (pid == 0) {
    const int report = report_w.get();
    setpgid(0, 0);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(report);
    if (getppid() != parent) _exit(127);  // the parent went away before the line above
    reset_signals();
    arrange_fds(sources, keep, report);
    exec_child(plan, report);
  }
  // Both sides set the group so that a kill right after this return already reaches it.
  setpgid(pid, pid);
  // While the parent holds this end, read_report would never see end of file.
  report_w.reset();
  Process process(pid);
  // A report means the child is exiting without having run the program, so it is collected and the
  // caller gets the reason.
  if (auto err = read_report(report_r.get())) {
    (void)process.reap();
    return std::unexpected(errno_text(*err));
  }
  return process;
}

std::expected<void, std::string> spawn_detached(const Command& command) {
  Launch launch;
  if (auto ready = launch.prepare(command); !ready) return std::unexpected(ready.error());
  auto& [plan, null_fd, report_r, report_w] = launch;
  const int sources[3] = {null_fd.get(), null_fd.get(), null_fd.get()};
  const std::vector<int> keep{report_w.get()};

  const pid_t middle = fork();
  if (middle < 0) return std::unexpected(errno_text(errno));
  if (middle == 0) {
    const int report = report_w.get();
    // A new session detaches the program from the caller's terminal and process group. Since the
    // second fork's child is not the session leader, it doesn't gain a controlling terminal by
    // opening one.
    setsid();
    const pid_t child = fork();
    if (child < 0) fail_child(report);
    if (child > 0) _exit(0);  // the program is reparented to init, which reaps it
    reset_signals();
    arrange_fds(sources, keep, report);
    exec_child(plan, report);
  }
  report_w.reset();
  int st = 0;
  // Short, because the middle process exits right after its fork. The wait also keeps it from
  // staying a zombie.
  while (waitpid(middle, &st, 0) < 0 && errno == EINTR) {
  }
  // The grandchild inherited the report pipe, so its exec failure still arrives here.
  if (auto err = read_report(report_r.get())) return std::unexpected(errno_text(*err));
  return {};
}

}  // namespace platform
