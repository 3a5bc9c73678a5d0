#pragma once
// The local gateway program: where it lives, whether a path names one we can run, and the one
// child of it this program keeps. The child is started in REST mode on the loopback port of the
// gateway address, kept while its inputs stay the same, started anew when they change, started
// again at most once a minute when it keeps ending, and stopped on request. A gateway this program
// did not start is never touched. Like every child, it dies with the thread that started it
// (platform::spawn), so it is started from the blocking pool, whose threads live as long as the
// program's runtime.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// The local product folder's "GOWA"; not created here.
std::filesystem::path gateway_dir();
// The gateway program inside gateway_dir ("gowa", with the platform's program suffix).
std::filesystem::path gateway_exe_path();

// A regular file (links followed) that we may execute; the path is taken as written ("~" is not
// expanded). Linux programs carry no ".exe", so the execute permission is what makes one runnable.
bool is_runnable_exe(const std::filesystem::path& path);

// Two starts with the same inputs within this time start one child only.
inline constexpr std::chrono::seconds kGatewayRestartSpacing{60};

// Makes the child match the wanted state. run false, an address that is not this computer's
// (127.0.0.1, localhost, ::1) or has no port, or a program that is missing or not runnable stop
// the child. Otherwise a running child with the same inputs is kept, one with other inputs is
// replaced, and an ended one is started again unless it was started with the same inputs less than
// a minute ago. The credential reaches the child as APP_BASIC_AUTH only when it holds ":". Blocks
// (up to about a second to stop a child); outcomes are logged or silent.
void start_gateway_process(bool run, std::string_view gowa_path, std::string_view url, std::string_view credential);

// Kills and reaps the child, if any; forgets its inputs, so the next start starts anew.
void stop_gateway_process();

// Stops the child for good: later starts do nothing (the program is ending).
void close_gateway_process();

// The same two, queued in order on the blocking pool (one after another, never side by side). The
// start task reads the credential (whatsapp-api-key) itself when run is true.
void start_gateway_task(bool run, std::string gowa_path, std::string url);
void stop_gateway_task();
// Waits until every task queued above before this call has ended (tests).
void wait_gateway_tasks();

// The child's process id while it runs.
std::optional<pid_t> gateway_child_pid();
