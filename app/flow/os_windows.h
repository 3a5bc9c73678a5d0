#pragma once
// Which application a window belongs to, told by the executable of the window's process: the
// application in front (per-application styles, history, meeting names) and the applications with
// visible titled windows (the styles editor). The desktop's own shell processes and this program
// are never a target.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/flow/lists.h"
#include "app/foundation/json.h"
#include "platform/top_windows.h"

struct RunningApp {
  std::string id;    // the executable's file name without its extension, lower case
  std::string name;  // display name
  bool operator==(const RunningApp&) const = default;
};

Json running_app_json(const RunningApp& app);

// The well-known applications with their display names and default styles, in table order (a new
// list each call).
std::vector<AppStyle> known_app_name();

// The desktop's shell processes and this program ("explorer", "gnome-shell", "nubix"...), by id.
bool is_shell_process(std::string_view id);

// The application an executable path stands for; none when its file name has no stem. The
// extension is what follows the last dot ("OUTLOOK.EXE" -> outlook, "python3.11" -> python3).
std::optional<RunningApp> app_from_image_path(const std::filesystem::path& image);

// The window's application; none for this program's own windows and for processes that cannot be
// read (ended, or another user's).
std::optional<RunningApp> window_app(platform::WindowHandle window);
std::optional<RunningApp> foreground_app();

// One entry per application with a visible titled window, in stacking order (top first), shell
// processes and this program left out.
std::vector<RunningApp> list_running_apps();
