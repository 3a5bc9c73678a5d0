#pragma once
// "The application handle": the process's one window shell, reached through one accessor. Set by
// the start-up once the shell exists; null before that and in tests without windows.
#include <memory>

#include "app/foundation/events.h"
#include "platform/window_shell.h"

platform::WindowShell* app_shell();
void set_app_shell(platform::WindowShell* shell);

// The EventEmitter over a window shell (installed with set_event_emitter at start-up).
std::shared_ptr<EventEmitter> make_shell_emitter(platform::WindowShell& shell);
