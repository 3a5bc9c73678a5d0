/*
 * Builds the tray icon and its menu, and routes clicks to the hub, the island or the exit. The
 * menu model and icon go into a platform tray whose click callback leads back to on_tray_menu with
 * the item's id. The one tray object lives behind a mutex, and relabelling, icon changes and
 * closing all take it, so the tray cannot vanish during a change. Until a tray is adopted, label
 * and icon updates do nothing to it.
 */
#include "app/shell/tray.h"

#include <mutex>

#include "app/shell/app_handle.h"
#include "app/shell/app_icon.h"
#include "app/foundation/paths.h"
#include "app/foundation/translate.h"
#include "app/island/commands.h"
#include "app/island/emit.h"
#include "app/shell/shell_ports.h"
#include "app/shell/updater.h"

using platform::TrayEntry;

namespace {

std::mutex g_tray_mutex;
std::unique_ptr<platform::Tray> g_tray;

TrayEntry item(std::string id, std::string label) { return {TrayEntry::Kind::item, std::move(id), std::move(label), {}}; }
TrayEntry separator() { return {TrayEntry::Kind::separator, {}, {}, {}}; }

// The index is a position in tray_items; at() throws if it is out of range.
TrayEntry translated(size_t index) {
  const TrayItemText& t = tray_items.at(index);
  return item(std::string(t.id), translate(t.english));
}

// The island's side for a position item.
std::optional<std::string> side_of(std::string_view id) {
  // Both "side-center" and "side-reset" give "center". An empty result tells on_tray_menu that the
  // id is no position item.
  if (id == "side-left") return "left";
  if (id == "side-center" || id == "side-reset") return "center";
  if (id == "side-right") return "right";
  if (id == "side-edge-left") return "edge-left";
  if (id == "side-edge-right") return "edge-right";
  return std::nullopt;
}

void show_hub_page(std::optional<std::string> page) {
  // An empty view stands for no particular page.
  if (const auto& show = shell_ports().show_hub) show(page ? std::string_view(*page) : std::string_view());
}

}  // namespace

// tray_menu_model picks these rows by position, so inserting or reordering one means changing its
// indices too. The ids are what on_tray_menu compares.
const std::vector<TrayItemText> tray_items = {
    {"open", "Open Nubix"},    {"pair", "Pair iPhone"},     {"recap", "Weekly recap"}, {"wardrobe", "Wardrobe…"},
    {"settings", "Settings…"}, {"accounts", "Accounts…"}, {"pause", "Pause"},          {"quit", "Quit"},
};

std::vector<TrayEntry> tray_menu_model() {
  TrayEntry position{TrayEntry::Kind::submenu, {}, "Posição", {}};
  position.entries = {item("side-reset", "Voltar ao padrão"),       separator(),
                      item("side-left", "Em cima, à esquerda"),     item("side-center", "Em cima, no centro"),
                      item("side-right", "Em cima, à direita"),     item("side-edge-left", "Lateral esquerda"),
                      item("side-edge-right", "Lateral direita")};
  return {translated(0), translated(1), translated(2), separator(),  translated(3), translated(4),
          translated(5), position,      translated(6), separator(), translated(7)};
}

std::expected<void, std::string> build_tray() {
  platform::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.tooltip = "Nubix";
  spec.menu = tray_menu_model();
  spec.image = application_icon();
  spec.image_dir = local_data_dir() / "tray";
  spec.on_click = [](const std::string& id) { on_tray_menu(id); };
  auto tray = platform::Tray::create(std::move(spec));
  // On failure nothing is adopted, so a tray already in place stays.
  if (!tray) return std::unexpected(tray.error());
  adopt_tray(std::move(*tray));
  return {};
}

void adopt_tray(std::unique_ptr<platform::Tray> tray) {
  std::lock_guard lock(g_tray_mutex);
  g_tray = std::move(tray);
}

void close_tray() {
  // Declared before the lock, so it is destroyed after it: the mutex is already free when the tray
  // is torn down.
  std::unique_ptr<platform::Tray> gone;
  std::lock_guard lock(g_tray_mutex);
  gone = std::move(g_tray);
}

void on_tray_menu(std::string_view id) {
  if (id == "quit") {
    if (const auto& exit = shell_ports().exit_loop) exit(0);
    return;
  }
  if (id == "open") return show_hub_page(std::nullopt);
  if (id == "pair") return show_hub_page("phone");
  if (id == "settings") return show_hub_page("general");
  if (id == "accounts") return show_hub_page("accounts");
  if (auto side = side_of(id)) return set_island_side(*side);
  // Ids not handled above, such as "recap", "wardrobe" and "pause", are passed on to the island as
  // a "tray" event.
  emit_island("tray", Json(std::string(id)));
}

void relabel_tray() {
  {
    // The inner block frees the mutex before the window shell is called.
    std::lock_guard lock(g_tray_mutex);
    if (g_tray)
      for (const TrayItemText& t : tray_items) (void)g_tray->set_label(t.id, translate(t.english));
  }
  if (auto* shell = app_shell(); shell && shell->has_window("settings")) (void)shell->set_title("settings", "Nubix");
}

// Panels draw tray items at 16 to 32 pixels, twice that on doubled screens: they scale this one down.
std::optional<platform::TrayImage> application_icon() { return application_icon_at(64); }

void tray_update_hint(bool on) { tray_update_hint_with(application_icon(), on); }

void tray_update_hint_with(const std::optional<platform::TrayImage>& icon, bool on) {
  std::lock_guard lock(g_tray_mutex);
  if (!g_tray || !icon) return;
  platform::TrayImage image = *icon;
  // The tint always starts from the plain icon, so repeated calls do not build up, and turning the
  // hint off puts the plain icon back.
  if (on) image.rgba = tint_update_icon(icon->rgba);
  (void)g_tray->set_image(image);
}
