#pragma once
// The island's window host over the window shell. Calls from other threads (the island thread) are
// carried to the main thread and waited for; a main loop that does not answer within two seconds
// (not started, or busy) makes the call fail like a missing window, and so does every call once
// close_main_calls() said the loop has ended.
#include <memory>

#include "app/island/window_host.h"
#include "app/shell/shell_ports.h"
#include "platform/window_shell.h"

std::shared_ptr<IslandWindowHost> make_island_host(platform::WindowShell& shell);

// The island drag's members of the shell ports: land_island, the glide and landing slots, the cloak
// and the drag start, over island_state().
void plug_island_drag_ports(ShellPorts& ports);
