#pragma once
// The windows the setup step builds ("settings", "mochi", "pill") and the adoption of the island,
// which the shell created from the application configuration. Main thread only, during setup.
#include "app/foundation/settings.h"
#include "platform/window_shell.h"

// The declarations, for the setup and for tests that check them.
platform::WindowSpec settings_window_spec();
platform::WindowSpec pet_window_spec();
platform::WindowSpec pill_window_spec();

// Builds the hidden hub; a failure is logged ("Nubix window failed: {}").
void create_settings_window(platform::WindowShell& shell);
// Builds the pet / the pill; true when the window exists. Failures are logged.
bool create_pet_window(platform::WindowShell& shell);
bool create_pill_window(platform::WindowShell& shell);
// Adopts the island: tool window, crash watch, the start-up side and place from the settings
// (expanded), then shows it. Nothing when there is no island.
void place_island(platform::WindowShell& shell, const Settings& settings);

// Reloads the window's page when its web process ends (at most once a minute).
void install_crash_watch(platform::WindowShell& shell, const std::string& label);
