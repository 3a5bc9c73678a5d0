// The notification-area icon over libayatana-appindicator: a StatusNotifierItem with its GtkMenu
// exported over com.canonical.dbusmenu.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <system_error>

#include "platform/tray.h"

namespace platform {
namespace {

// The indicator without the library's stand-in for a missing tray host. While no
// StatusNotifierWatcher owns its name (openbox, i3, a GNOME without its extension, Xvfb), the
// library shows a GtkStatusIcon instead, and each time it refreshes that icon with an icon folder
// set (ours always is) it looks for the folder in the icon theme's search path with a loop that
// runs on past the list's end while it reads null entries: it reads whatever memory follows, and
// dies once that is not mapped (within seconds under AddressSanitizer's heap, any time under
// another layout). Without its fallback the indicator shows nothing until a host appears, and the
// library still registers the item with every host that appears, later or again.
GType indicator_without_fallback_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "NubixIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* indicator = static_cast<AppIndicatorClass*>(klass);
        indicator->fallback = nullptr;
        indicator->unfallback = nullptr;
      },
      sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
}

AppIndicator* new_indicator(const std::string& id) {
  GEnumClass* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  GEnumValue* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  GObject* made = category ? static_cast<GObject*>(g_object_new(indicator_without_fallback_type(), "id", id.c_str(),
                                                                "category", category->value_nick, "icon-name", "",
                                                                nullptr))
                           : nullptr;
  g_type_class_unref(categories);
  return made ? APP_INDICATOR(made) : nullptr;
}

struct ClickTarget {
  std::function<void(const std::string&)>* on_click;
  std::string id;
};

class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(TraySpec spec) : spec_(std::move(spec)) {}

  ~IndicatorTray() override {
    if (indicator_) {
      g_signal_handlers_disconnect_matched(indicator_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      // The menu answers a click before it runs it, so the reply to "Quit" may still be queued:
      // it and the status change reach the tray host before the process ends.
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
    }
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
  }

  std::expected<void, std::string> build() {
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return std::unexpected(std::string("cannot create the tray menu"));
    menu_ = GTK_WIDGET(g_object_ref_sink(menu));
    if (auto filled = fill(GTK_MENU_SHELL(menu_), spec_.menu); !filled) return filled;
    gtk_widget_show_all(menu_);

    indicator_ = new_indicator(spec_.id);
    if (!indicator_) return std::unexpected(std::string("cannot create the tray icon"));
    app_indicator_set_title(indicator_, spec_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_connection), this);
    if (spec_.image)
      if (auto set = set_image(*spec_.image); !set) return set;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  std::expected<void, std::string> set_label(std::string_view id, std::string_view text) override {
    auto it = items_.find(std::string(id));
    if (it == items_.end()) return std::unexpected("the tray menu has no item " + std::string(id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), std::string(text).c_str());
    return {};
  }

  std::expected<void, std::string> set_image(const TrayImage& image) override {
    const size_t bytes = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
    if (image.width <= 0 || image.height <= 0 || image.rgba.size() != bytes)
      return std::unexpected(std::string("the tray image has the wrong size"));
    std::error_code ec;
    std::filesystem::create_directories(spec_.image_dir, ec);
    if (ec) return std::unexpected("cannot create " + spec_.image_dir.string() + ": " + ec.message());
    // A new name each time: hosts cache icons by name.
    const std::string name = "tray-" + std::to_string(++images_);
    const std::filesystem::path file = spec_.image_dir / (name + ".png");
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                 image.height, image.width * 4, nullptr, nullptr);
    if (!pixbuf) return std::unexpected(std::string("cannot build the tray image"));
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string why = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return std::unexpected("cannot write " + file.string() + ": " + why);
    }
    app_indicator_set_icon_theme_path(indicator_, spec_.image_dir.c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), spec_.tooltip.c_str());
    std::filesystem::remove(spec_.image_dir / ("tray-" + std::to_string(images_ - 1) + ".png"), ec);
    return {};
  }

  bool shown() const override { return shown_; }

 private:
  std::expected<void, std::string> fill(GtkMenuShell* shell, const std::vector<TrayEntry>& entries) {
    for (const TrayEntry& e : entries) {
      GtkWidget* widget = nullptr;
      switch (e.kind) {
        case TrayEntry::Kind::separator:
          widget = gtk_separator_menu_item_new();
          break;
        case TrayEntry::Kind::submenu: {
          widget = gtk_menu_item_new_with_label(e.label.c_str());
          GtkWidget* sub = gtk_menu_new();
          if (!widget || !sub) return std::unexpected("cannot create the tray submenu " + e.label);
          if (auto filled = fill(GTK_MENU_SHELL(sub), e.entries); !filled) return filled;
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
          break;
        }
        case TrayEntry::Kind::item: {
          if (items_.contains(e.id)) return std::unexpected("two tray items share the id " + e.id);
          widget = gtk_menu_item_new_with_label(e.label.c_str());
          if (!widget) return std::unexpected("cannot create the tray item " + e.id);
          targets_.push_back(std::make_unique<ClickTarget>(ClickTarget{&spec_.on_click, e.id}));
          g_signal_connect(widget, "activate", G_CALLBACK(on_activate), targets_.back().get());
          items_.emplace(e.id, widget);
          break;
        }
      }
      if (!widget) return std::unexpected(std::string("cannot create a tray separator"));
      gtk_menu_shell_append(shell, widget);
    }
    return {};
  }

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* target = static_cast<ClickTarget*>(data);
    if (*target->on_click) (*target->on_click)(target->id);
  }

  static void on_connection(AppIndicator*, gboolean connected, gpointer data) {
    static_cast<IndicatorTray*>(data)->shown_ = connected != FALSE;
  }

  TraySpec spec_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::vector<std::unique_ptr<ClickTarget>> targets_;
  unsigned images_ = 0;
  bool shown_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TraySpec spec) {
  auto tray = std::make_unique<IndicatorTray>(std::move(spec));
  if (auto built = tray->build(); !built) return std::unexpected(built.error());
  return tray;
}

}  // namespace platform
