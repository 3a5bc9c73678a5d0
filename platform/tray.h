#pragma once
// The notification-area icon: what Windows' Shell_NotifyIcon gave. One icon with a tooltip, an
// optional image and a menu of items, separators and submenus; a click on an item reports the
// item's id on the main thread. On Linux the icon is a StatusNotifierItem (libayatana-appindicator)
// whose menu travels over D-Bus (com.canonical.dbusmenu), so a panel, or any program on the
// session bus, can open and click it.
//
// The icon never needs a panel to exist: without a tray host, or without a session bus, it is
// created all the same and simply not shown anywhere. Main thread only; GTK must be initialised.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct TrayEntry {
  enum class Kind { item, separator, submenu };
  Kind kind = Kind::item;
  std::string id;                  // items: what a click reports; ids are unique in one menu
  std::string label;               // items and submenus, shown as given (no mnemonics)
  std::vector<TrayEntry> entries;  // submenus
};

// Straight (not premultiplied) RGBA pixels, row after row.
struct TrayImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes a PNG file's bytes into straight RGBA pixels.
std::expected<TrayImage, std::string> decode_png(std::string_view png);

struct TraySpec {
  std::string id;       // the icon's identifier on the bus
  std::string tooltip;  // the title a host shows
  std::vector<TrayEntry> menu;
  std::optional<TrayImage> image;  // none: the icon has no image
  // Where images are written for the host to read (created when needed).
  std::filesystem::path image_dir;
  std::function<void(const std::string& id)> on_click;
};

class Tray {
 public:
  static std::expected<std::unique_ptr<Tray>, std::string> create(TraySpec spec);
  virtual ~Tray() = default;

  // Changes the text of the item with this id; an error when the menu has no such item.
  virtual std::expected<void, std::string> set_label(std::string_view id, std::string_view text) = 0;
  virtual std::expected<void, std::string> set_image(const TrayImage& image) = 0;
  // Whether a tray host currently shows the icon.
  virtual bool shown() const = 0;
};

}  // namespace platform
