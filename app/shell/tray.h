#pragma once
// The tray icon ("bravik", tooltip "Nubix") and its menu: the user's way into the program when the
// island is hidden. Items that need the island page (recap, wardrobe, pause) are forwarded to it as
// the "tray" event; the page performs them. Main thread only.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"

inline constexpr std::string_view kTrayId = "bravik";

// The eight translated items, in menu order.
struct TrayItemText {
  std::string_view id;
  std::string_view english;
};
extern const std::vector<TrayItemText> tray_items;

// The whole menu in the current language; the "Posição" submenu is never translated.
std::vector<platform::TrayEntry> tray_menu_model();

// Builds the menu and the icon and keeps them for the life of the program. The error ends setup.
std::expected<void, std::string> build_tray();
// Keeps a tray built elsewhere (tests hand in a stand-in) as the program's tray.
void adopt_tray(std::unique_ptr<platform::Tray> tray);
// Drops the tray (at the end of the program, before the window shell goes).
void close_tray();

// A click on a menu item, by id (whole, case-sensitive).
void on_tray_menu(std::string_view id);

// Re-translates the labels after a change of the interface language (the labels only when there is
// a tray) and gives the hub its title again.
void relabel_tray();

// tray_update_hint: the tinted (on) or plain (off) application icon as the tray image. Nothing
// changes without a tray or without an application icon.
void tray_update_hint(bool on);
// The application icon as the tray shows it (none when the build has no icon).
std::optional<platform::TrayImage> application_icon();
// The same with the icon given.
void tray_update_hint_with(const std::optional<platform::TrayImage>& icon, bool on);
