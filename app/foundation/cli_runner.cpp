/*
 * Runs a command-line tool to its end or to a time limit and returns its standard output, or an
 * error text that includes what it wrote to stderr where that can be read. Output goes to two
 * files in a private temporary folder rather than to pipes, so a talkative tool cannot stall on a
 * full pipe while the caller only polls for its exit. Each way out after the start kills the
 * process group, reaps the tool and removes the folder.
 */
#include "app/foundation/cli_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/foundation/log.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxFolderTries = 100;
constexpr auto kPollStep = std::chrono::milliseconds(20);

// Shared by all threads, so two calls made at the same instant still get different folder names.
std::atomic<uint64_t> capture_counter{0};

std::string sys_error(int err) { return std::strerror(err); }

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

// The capture folder and its two files, removed when the call returns.
struct CaptureFolder {
  fs::path dir;
  ~CaptureFolder() {
    if (dir.empty()) return;
    remove_file_logged(dir / "stdout");
    remove_file_logged(dir / "stderr");
    // rmdir removes only an empty folder, so both files have to go first.
    if (::rmdir(dir.c_str()) != 0)
      app_log("connector: could not remove " + dir.string() + ": " + sys_error(errno));
  }
};

std::expected<fs::path, std::string> make_capture_folder() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::unexpected("the clock reads a time before 1970");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const fs::path base = platform::temp_dir();
  for (unsigned attempt = 0; attempt < kMaxFolderTries; ++attempt) {
    const uint64_t n = capture_counter.fetch_add(1);
    const fs::path dir = base / ("bravik-connector-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-" +
                                 std::to_string(n));
    // mkdir both tests and claims the name in one step, open to the owner alone. A taken name
    // leads to the next counter value; other errors end the search, as a new name would not cure
    // them.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::unexpected(sys_error(errno));
  }
  return std::unexpected("No free connector capture folder");
}

std::expected<std::string, std::string> read_capture(const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(sys_error(errno));
  auto bytes = platform::read_to_end(fd.get());
  if (!bytes) return std::unexpected(bytes.error());
  return platform::utf8_lossy(*bytes);
}

std::string stderr_or_unavailable(const fs::path& file) {
  auto text = read_capture(file);
  return text ? *text : "unavailable: " + text.error();
}

// In place of closing the job object: kill whatever is left in the tool's process group.
void close_job_logged(platform::Process& process) {
  if (auto r = process.kill_tree(); !r) app_log("cli: could not close CLI job: " + r.error());
}

void kill_and_reap(platform::Process& process) {
  const std::string pid = std::to_string(process.pid());
  // A failed kill is logged, and the reap is still attempted.
  if (auto r = process.kill(); !r) app_log("cli: could not kill CLI PID " + pid + ": " + r.error());
  if (auto r = process.reap(); !r) app_log("cli: could not reap CLI PID " + pid + ": " + r.error());
}

}  // namespace

void remove_file_logged(const fs::path& path) {
  // A file that is already gone counts as removed; run_cli can return before it has created both.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  app_log("connector: could not remove " + path.string() + ": " + sys_error(errno));
}

std::expected<std::string, std::string> run_cli(const platform::Command& command, unsigned limit_secs) {
  const std::string& program = command.program;
  auto dir = make_capture_folder();
  if (!dir) return std::unexpected("Could not capture the command output: " + dir.error());
  // Declared before the descriptors, so it is destroyed after them: the files are closed first,
  // then deleted, on each return below.
  CaptureFolder capture{*dir};
  const fs::path out_path = *dir / "stdout", err_path = *dir / "stderr";

  platform::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected("Could not capture the command stdout: " + sys_error(errno));
  platform::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (err.get() < 0) return std::unexpected("Could not capture the command stderr: " + sys_error(errno));

  // The steady clock keeps the limit unaffected by changes to the system time. Starting the tool
  // counts towards the limit.
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::seconds(limit_secs);
  auto started = platform::spawn(command, {.stdin_fd = -1, .stdout_fd = out.get(), .stderr_fd = err.get()});
  if (!started) return std::unexpected("Could not start " + program + ": " + started.error());
  platform::Process& process = *started;

  while (true) {
    // Three outcomes: an error, an empty value while the tool runs, or its exit status. Exit is
    // checked before the limit, so a tool found finished is never reported as timed out.
    auto exited = process.poll_exit();
    if (!exited) {
      close_job_logged(process);
      kill_and_reap(process);
      return std::unexpected("Could not wait for " + program + ": " + exited.error() +
                             "; stderr: " + stderr_or_unavailable(err_path));
    }
    if (*exited) {
      const platform::ExitStatus status = **exited;
      close_job_logged(process);
      (void)process.reap();
      auto err_text = read_capture(err_path);
      // An unreadable capture is an error even if the tool succeeded, since its output cannot be
      // vouched for.
      if (!err_text) return std::unexpected("Could not read " + err_path.string() + ": " + err_text.error());
      auto out_text = read_capture(out_path);
      if (!out_text)
        return std::unexpected(program + " exited with " + status.text() + ": " + out_text.error() +
                               "; stderr: " + *err_text);
      const std::string err_trimmed = trimmed(*err_text);
      if (!err_trimmed.empty()) app_log("cli: " + program + " stderr: " + err_trimmed);
      // On success stdout is returned with its white space intact; only the error text below trims
      // it.
      if (status.success()) return *out_text;
      return std::unexpected(program + " exited with " + status.text() + "; stderr: " + err_trimmed +
                             "; stdout: " + trimmed(*out_text));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= limit) {
      close_job_logged(process);
      kill_and_reap(process);
      return std::unexpected(program + " timed out after " + std::to_string(limit_secs) +
                             " s; stderr: " + stderr_or_unavailable(err_path));
    }
    // Shortens the last pause so that it aims at the limit: with 10 ms left it asks for 10 ms, not
    // 20. The check above ensures the remainder is positive.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollStep, limit - elapsed));
  }
}
