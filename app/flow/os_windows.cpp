/*
 * Works out which application a window or process belongs to and lists those with open windows. A
 * window leads to a process id, that to the path of its program, and the file name there to a
 * lower-case id and a display name, taken from a fixed table where possible. Any step that finds
 * nothing gives no application, and this program's own process is left out throughout.
 */
#include "app/flow/os_windows.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/flow/text.h"
#include "platform/process_snapshot.h"

namespace {

// Compared exactly with lower-case ids, so entries must be lower case and without an extension.
// The array size has to grow with the list.
constexpr std::array<std::string_view, 12> kShellIds = {
    "nubix",       "bravik",        "lockapp",       "explorer",           "xfdesktop",           "searchhost",
    "gnome-shell", "plasmashell",   "textinputhost", "shellexperiencehost", "applicationframehost", "startmenuexperiencehost"};

std::optional<RunningApp> app_of_pid(uint32_t pid) {
  // Process id 0 means no process was found. Skipping the own process means foreground_app returns
  // nothing while one of this program's windows is in front.
  if (pid == 0 || pid == static_cast<uint32_t>(::getpid())) return std::nullopt;
  auto image = platform::process_image_path(pid);
  if (!image) return std::nullopt;
  return app_from_image_path(*image);
}

}  // namespace

Json running_app_json(const RunningApp& app) { return {{"id", app.id}, {"name", app.name}}; }

// The first column must be a lower-case program stem, since app_from_image_path compares it
// exactly. The row order is also the order of the default styles. Each call builds a new vector,
// so callers may keep or change theirs.
std::vector<AppStyle> known_app_name() {
  return {
      {"outlook", "Outlook", Style::polished},
      {"olk", "Outlook (new)", Style::polished},
      {"thunderbird", "Thunderbird", Style::polished},
      {"slack", "Slack", Style::natural},
      {"discord", "Discord", Style::natural},
      {"whatsapp", "WhatsApp", Style::natural},
      {"telegram", "Telegram", Style::natural},
      {"teams", "Microsoft Teams", Style::natural},
      {"claude", "Claude", Style::verbatim},
      {"windowsterminal", "Windows Terminal", Style::verbatim},
      {"code", "Visual Studio Code", Style::verbatim},
      {"cursor", "Cursor", Style::verbatim},
      {"gnome-terminal-server", "Terminal", Style::verbatim},
      {"konsole", "Konsole", Style::verbatim},
      {"kitty", "kitty", Style::verbatim},
  };
}

bool is_shell_process(std::string_view id) {
  return std::find(kShellIds.begin(), kShellIds.end(), id) != kShellIds.end();
}

std::optional<RunningApp> app_from_image_path(const std::filesystem::path& image) {
  const std::string stem = image.stem().string();
  // A path without a file name has no usable id.
  if (stem.empty()) return std::nullopt;
  RunningApp app{lowercase(stem), {}};
  for (const AppStyle& row : known_app_name()) {
    if (row.id == app.id) {
      app.name = row.name;
      return app;
    }
  }
  // Uses the stem as written and not the lower-case id, so capitals in the file name are not lost
  // beforehand.
  app.name = upper_first(stem);
  return app;
}

std::optional<RunningApp> window_app(platform::WindowHandle window) {
  return app_of_pid(platform::window_process_id(window));
}

// Shell processes are not filtered out here, in contrast to list_running_apps.
std::optional<RunningApp> foreground_app() {
  auto window = platform::foreground_window();
  if (!window) return std::nullopt;
  return window_app(*window);
}

std::vector<RunningApp> list_running_apps() {
  std::vector<RunningApp> out;
  for (const platform::TopWindow& w : platform::list_top_windows()) {
    // The window list may carry no process id; only then is it looked up through the handle.
    auto app = app_of_pid(w.pid ? w.pid : platform::window_process_id(w.handle));
    if (!app || is_shell_process(app->id)) continue;
    // A program with several windows or processes appears once, at the place of its first window.
    if (std::any_of(out.begin(), out.end(), [&](const RunningApp& a) { return a.id == app->id; })) continue;
    out.push_back(std::move(*app));
  }
  return out;
}
