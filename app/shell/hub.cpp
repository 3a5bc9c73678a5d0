#include "app/shell/hub.h"

#include <atomic>
#include <mutex>

#include "app/shell/app_handle.h"
#include "app/foundation/events.h"
#include "app/foundation/log.h"
#include "app/island/emit.h"
#include "app/shell/shell_commands.h"

namespace {
std::atomic<bool> g_show_hub_when_made{false};
constexpr std::string_view kHub = "settings";
std::atomic<bool> g_hub_visible{false};

struct ShortcutLookup {
  std::mutex mutex;
  std::function<bool(std::string_view)> is_ported;
};
ShortcutLookup& shortcut_lookup() {
  static ShortcutLookup s;
  return s;
}

bool shortcut_ported(std::string_view id) {
  auto& s = shortcut_lookup();
  std::lock_guard lock(s.mutex);
  return s.is_ported && s.is_ported(id);
}

bool page_name_ok(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Visible and not minimised; a failed minimised query counts as not minimised.
// Other windows hide all of the hub (as the window system last said): nothing of it is drawn.
std::atomic<bool> g_hub_covered{false};

bool hub_on_screen(platform::WindowShell& shell) {
  if (g_hub_covered.load()) return false;
  auto visible = shell.is_visible(kHub);
  if (!visible || !*visible) return false;
  auto minimized = shell.is_minimized(kHub);
  return !minimized || !*minimized;
}
}  // namespace

std::optional<std::string> find_page_arg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--page") continue;
    if (i + 1 >= args.size() || !page_name_ok(args[i + 1])) return std::nullopt;
    return args[i + 1];
  }
  return std::nullopt;
}

std::optional<std::string> find_shortcut_arg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--shortcut") continue;
    if (i + 1 >= args.size()) return std::nullopt;
    return args[i + 1];
  }
  return std::nullopt;
}

void set_shortcut_lookup(std::function<bool(std::string_view)> is_ported) {
  auto& s = shortcut_lookup();
  std::lock_guard lock(s.mutex);
  s.is_ported = std::move(is_ported);
}

void handle_second_instance(const std::vector<std::string>& args, const std::string&) {
  if (auto id = find_shortcut_arg(args); id && shortcut_ported(*id)) {
    run_shortcut_action(*id);
    return;
  }
  show_hub(find_page_arg(args));
}

void run_shortcut_action(std::string_view id) {
  app_log("shortcut " + std::string(id));
  if (id == "wardrobeToggle") {
    emit_island("open-wardrobe", nullptr);
    return;
  }
  emit_island("shortcut", Json(std::string(id)));
}

void show_hub_if_asked_before() {
  if (g_show_hub_when_made.exchange(false)) show_hub(std::nullopt);
}

void show_hub(std::optional<std::string> page) {
  auto* shell = app_shell();
  if (!shell) {
    app_log("Nubix window missing");
    return;
  }
  // A hub window not made yet, or a hub page still starting, has not subscribed to "hub-page":
  // the page waits for it as the start page (asked with start_page; start-up shows the hub).
  if (page) set_pending_start_page(*page);
  shell->post([shell, page = std::move(page)] {
    if (!shell->has_window(kHub)) {
      // Asked while the program starts, before the setup made the window: shown once it is made.
      g_show_hub_when_made = true;
      app_log("Nubix window missing");
      return;
    }
    if (page) event_emitter()->emit_to(kHub, "hub-page", Json(*page));
    set_hub_visible(true);
    (void)shell->unminimize(kHub);
    (void)shell->show(kHub);
    (void)shell->focus(kHub);
  });
}

bool hub_visible() { return g_hub_visible.load(); }

void set_hub_visible(bool visible) {
  if (g_hub_visible.exchange(visible) == visible) return;
  set_webview_memory_level(kHub, !visible);
  event_emitter()->emit_to(kHub, "hub-visible", Json(visible));
}

void on_hub_window_event(platform::WindowEvent& event) {
  auto* shell = app_shell();
  if (!shell) return;
  switch (event.kind) {
    case platform::WindowEventKind::covered:
    case platform::WindowEventKind::uncovered:
      g_hub_covered = event.kind == platform::WindowEventKind::covered;
      set_hub_visible(hub_on_screen(*shell));
      return;
    case platform::WindowEventKind::resized:
    case platform::WindowEventKind::focus_gained:
      set_hub_visible(hub_on_screen(*shell));
      return;
    case platform::WindowEventKind::close_requested:
      event.prevent_close = true;
      (void)shell->hide(kHub);
      set_hub_visible(false);
      return;
    default:
      return;
  }
}

void set_webview_memory_level(std::string_view label, bool) {
  // WebKitGTK has no per-view memory target; it is the case of a runtime that cannot trim.
  app_log("memory " + std::string(label) + ": runtime too old to trim");
}
