#pragma once
// The system's requests to end the program (SIGTERM at logout, shutdown or `kill`; SIGINT from a
// terminal's Ctrl+C; SIGHUP when the terminal goes) reach the program as one call on a thread of
// the watcher's own, so that the orderly shutdown can run instead of the process just ending.
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class EndSignalWatch {
 public:
  virtual ~EndSignalWatch() = default;
};

// Installs the handlers; on_end runs once, on the watcher's thread, for the first of those signals.
// A second one ends the process at once (the handlers are back to the default by then), so a
// shutdown that hangs can still be ended. Destroying the watch stops its thread; the handlers stay
// at the default. One watch at a time.
std::expected<std::unique_ptr<EndSignalWatch>, std::string> watch_end_signals(std::function<void(int signal)> on_end);

}  // namespace platform
