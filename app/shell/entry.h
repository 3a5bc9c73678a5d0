#pragma once
// Process entry and start-up of the main program.
#include <string>
#include <vector>

#include "platform/window_shell.h"

// Exit codes of the main program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitConfigFailed = 101;  // the application configuration (or the shell) could not be built

// True when an argument is exactly "--autostart" (the start-at-login entry passes only that).
bool started_at_login(const std::vector<std::string>& args);
// The same over this process's own arguments.
bool started_at_login();
// True when an argument is exactly "--uninstall-hooks".
bool has_uninstall_switch(const std::vector<std::string>& args);

// The whole program: the uninstall switch, the environment clean-up, then the start-up, the
// hand-off to a running instance or the event loop. Returns the process exit code.
int nubix_main(const std::vector<std::string>& args, platform::CommandHandler on_command);
