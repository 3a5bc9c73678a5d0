#include "app/shell/setup_windows.h"

#include "app/shell/file_drops.h"
#include "app/foundation/log.h"
#include "app/shell/hub.h"
#include "app/island/commands.h"

namespace {
// Pet and pill: small, frameless, transparent, above everything on every workspace, never
// focused, parked off screen until their features place them.
platform::WindowSpec floating(std::string label, std::string page, int w, int h) {
  platform::WindowSpec s;
  s.label = std::move(label);
  s.page = std::move(page);
  s.title = "Nubix";
  s.width = w;
  s.height = h;
  s.position = std::pair{-32000, -32000};
  s.visible = true;
  s.resizable = false;
  s.closable = false;
  s.decorations = false;
  s.transparent = true;
  s.always_on_top = true;
  s.focus_on_create = false;
  s.focusable = false;
  s.all_workspaces = true;
  s.skip_taskbar = true;
  s.tool_window = true;
  return s;
}
}  // namespace

platform::WindowSpec settings_window_spec() {
  platform::WindowSpec s;
  s.label = "settings";
  s.page = "settings.html";
  s.title = "Nubix";
  s.width = 1100;
  s.height = 720;
  s.min_size = std::pair{820, 560};
  s.centered = true;
  s.visible = false;
  s.resizable = true;
  s.background = 0x000000;  // the hub page's own background: no white, then black, before it shows
  return s;
}

platform::WindowSpec pet_window_spec() { return floating("mochi", "mochi.html", 120, 120); }
platform::WindowSpec pill_window_spec() { return floating("pill", "pill.html", 520, 170); }

void create_settings_window(platform::WindowShell& shell) {
  if (auto r = shell.create_window(settings_window_spec()); !r) {
    app_log("Nubix window failed: " + r.error());
    return;
  }
  set_webview_memory_level("settings", true);
  install_crash_watch(shell, "settings");
  (void)shell.add_listener("settings", on_hub_window_event);
  show_hub_if_asked_before();
}

bool create_pet_window(platform::WindowShell& shell) {
  if (auto r = shell.create_window(pet_window_spec()); !r) {
    app_log("desktop Nubix window failed: " + r.error());
    return false;
  }
  set_webview_memory_level("mochi", true);
  install_crash_watch(shell, "mochi");
  (void)shell.make_tool_window("mochi");
  return true;
}

bool create_pill_window(platform::WindowShell& shell) {
  if (auto r = shell.create_window(pill_window_spec()); !r) {
    app_log("flow pill window failed: " + r.error());
    return false;
  }
  (void)shell.make_tool_window("pill");
  set_webview_memory_level("pill", true);
  install_crash_watch(shell, "pill");
  return true;
}

void place_island(platform::WindowShell& shell, const Settings& settings) {
  if (!shell.has_window("island")) return;
  // Once per window: the start places and shows it as soon as it is made, before the setup.
  static const platform::WindowShell* placed = nullptr;
  if (std::exchange(placed, &shell) == &shell) return;
  // Files dragged from another program onto the island: announced to the page and kept for
  // ingest_file.
  (void)shell.add_listener("island", [](platform::WindowEvent& e) {
    if (e.kind == platform::WindowEventKind::files_dropped) announce_island_drop(e.paths);
  });
  (void)shell.make_tool_window("island");
  install_crash_watch(shell, "island");
  place_island_at_start(settings.screen, settings.side, settings.sideY, settings.sideX);
  // Without a compositor only the drawn island may show: the rect its page reported so far, or,
  // before the page has reported one, a single pixel (not the whole undrawn window). Cut before it
  // is shown, so that neither the X server nor a window manager framing it ever shows it whole.
  if (const auto& host = island_state().host) host->set_visible_rect("island", island_state().shared->read_rect());
  (void)shell.show("island");
}

void install_crash_watch(platform::WindowShell& shell, const std::string& label) {
  auto watch = std::make_shared<CrashWatch>(label);
  auto added = shell.add_listener(label, [&shell, watch](platform::WindowEvent& e) {
    if (e.kind != platform::WindowEventKind::web_process_gone) return;
    if (!watch->on_process_ended(std::chrono::steady_clock::now())) return;
    reload_webview(watch->label(), "page process ended", [&shell, label = watch->label()] { (void)shell.reload(label); });
  });
  if (!added) app_log("crash watch " + label + ": " + added.error());
}
