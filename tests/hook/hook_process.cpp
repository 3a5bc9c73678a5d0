/*
 * Starts a program with fork and execve and collects its output, exit status and running time. The
 * argument and environment arrays are built first; after the fork a second thread feeds standard
 * input while the calling thread drains standard output and standard error. Moving all three at
 * once keeps a large input or output from blocking both processes on a full pipe. Once both output
 * streams have ended, the child is reaped and the writer joined.
 */
#include "tests/hook/hook_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test {

namespace {

// Every variable the hook program reads, cleared so that the test's own environment cannot leak in.
const char* const kHookVariables[] = {
    "CLAUDE_CODE_ENTRYPOINT", "CURSOR_TRACE_ID", "VSCODE_GIT_ASKPASS_NODE", "GEMINI_SESSION_ID",
    "TERM_PROGRAM", "WT_SESSION", "TERM_SESSION_ID", "VSCODE_PID", "CLAUDE_CODE_SSE_PORT",
    "NUBIX_PONTE_PORTA", "BRAVIK_PONTE_PORTA", "CLAUDE_CODE_GIT_BASH_PATH",
};

std::vector<std::string> child_environment(const HookRunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* name : kHookVariables) env.erase(name);
  for (const auto& [name, value] : options.env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

std::filesystem::path hook_binary() {
  const char* dir = std::getenv("NUBIX_BINARY_DIR");
  if (dir == nullptr) throw std::runtime_error("NUBIX_BINARY_DIR is not set");
  return std::filesystem::path(dir) / "hook" / "nubix-hook";
}

HookRun run_hook(const HookRunOptions& options) {
  signal(SIGPIPE, SIG_IGN);  // the hook may end before reading all of its input
  const std::string program = options.program.value_or(hook_binary()).string();
  // Filled completely before a pointer is taken, because growing the vector could move the strings
  // that argv points into. This is done before fork() so that the child need not allocate.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();

  int in[2], out[2], err[2];
  // The dup2() copies lose the close-on-exec flag, so these pipes reach the program just as 0, 1
  // and 2. Were it to inherit in[1], it would never see the end of its own input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  // While this process holds the write ends, the reads below cannot reach end of file.
  close(out[1]);
  close(err[1]);

  std::thread writer([fd = in[1], &options] {
    std::string_view rest = options.input;
    while (!rest.empty()) {
      const ssize_t n = write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    close(fd);
  });

  HookRun run;
  run.pid = pid;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll() ignores negative descriptors, so a finished stream stays in the array without
        // waking the loop.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The loop above waited for both streams to close, so the time also covers a descendant that
  // kept one of them open.
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  writer.join();
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace test
