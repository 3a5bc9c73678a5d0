#pragma once
// The orderly shutdown: runs once on the main thread after the event loop ended (quit_app, the
// tray's "Quit", an end signal, or any other end of the loop) and before the window shell goes, so
// that nothing the program started is left half-done. Each feature with something to finish adds
// its stop here.
#include <chrono>

// How long the shutdown waits for a blocking task that is still running (a command-line tool may
// have minutes left on its own limit). When it does not end in time, the asynchronous runtime
// reports !finished() and the process must end with std::_Exit once the shutdown is through.
inline constexpr std::chrono::milliseconds kBlockingTaskLimit{250};

void shutdown_app();
