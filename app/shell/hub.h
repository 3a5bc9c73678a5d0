#pragma once
// The second start's hand-off and the hub window ("settings"): what a later start asks for
// (a shortcut action or a hub page), showing the hub, and the one flag of whether it is on screen.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.h"

// The requested hub page: the argument after the first "--page", when it holds only ASCII letters,
// digits and "-" (empty passes).
std::optional<std::string> find_page_arg(const std::vector<std::string>& args);

// The action id after the first "--shortcut", when one follows.
std::optional<std::string> find_shortcut_arg(const std::vector<std::string>& args);

// Whether a shortcut action id is in the shortcut table and ported. The global-shortcut feature
// installs its table lookup here; until then no id is known and a second start shows the hub.
void set_shortcut_lookup(std::function<bool(std::string_view)> is_ported);

// Runs on the main thread of the running instance for every later start.
void handle_second_instance(const std::vector<std::string>& args, const std::string& working_dir);

// Performs one shortcut action: logs "shortcut {id}" and tells the island.
void run_shortcut_action(std::string_view id);

// Shows the hub, on `page` when given. Any thread (window work goes to the main thread).
void show_hub(std::optional<std::string> page);
// Shows the hub if a show_hub came before the window was made (the setup calls it once made).
void show_hub_if_asked_before();

// Keeps the process-wide hub-visible flag; on a change sets the memory level and tells the hub.
void set_hub_visible(bool visible);
bool hub_visible();

// The hub window's listener (attached by the setup windows).
void on_hub_window_event(platform::WindowEvent& event);

// Asks the window's web view for the low or normal memory target.
void set_webview_memory_level(std::string_view label, bool low);
