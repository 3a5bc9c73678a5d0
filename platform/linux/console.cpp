#include "platform/console.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {
void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

std::string read_all_stdin() {
  std::string data;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  return data;
}

void write_stdout(std::string_view bytes) { write_fd(STDOUT_FILENO, bytes); }
void write_stderr(std::string_view bytes) { write_fd(STDERR_FILENO, bytes); }

std::string current_folder() {
  std::vector<char> buf(PATH_MAX);
  for (int i = 0; i < 8; ++i) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return {};
}

std::optional<std::string> current_exe_path() {
  std::vector<char> buf(PATH_MAX);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

void ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }

void exit_now(int code) { _exit(code); }

}  // namespace platform
