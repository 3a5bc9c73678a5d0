// Starting, watching and stopping real programs from tests and benchmarks.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test {

// The nubix program of the build under test (CTest sets NUBIX_BINARY_DIR).
inline std::string nubix_program() {
  const char* dir = std::getenv("NUBIX_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/app/nubix";
}

// Starts a program with the current environment; -1 when it cannot start.
inline pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The exit code (128 + signal for a killed process), or nullopt when the process did not end in
// time; it is then killed and reaped.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

// SIGTERM, then SIGKILL once the limit passed; reaps it.
inline void stop(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  wait_exit(pid, limit);
}

// Stops the program when the test leaves its scope, unless it already ended.
struct Running {
  pid_t pid = -1;
  bool ended = false;
  ~Running() {
    if (!ended) stop(pid);
  }
};

// A word for sh -c: single-quoted.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What a shell command writes on its standard output.
inline std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Polls until pred holds or the limit passed; returns the last answer. Checks that start programs
// (xwininfo, xdotool) want a slower pace than the default. The default limit leaves room for a
// sanitizer build on a machine loaded far beyond its processors; it costs time only on failure.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

// The same at a 100 ms pace, for checks that start X programs (xdotool, xwininfo) themselves.
inline bool eventually_slowly(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return eventually(pred, limit, std::chrono::milliseconds(100));
}

}  // namespace test
