/*
 * StandInTrayHost waits for a program to register its tray item, and the Item it returns tells
 * TrayMenuClient where to call. The host's callbacks run on its own thread and share owned_,
 * failed_ and items_ with the test through mutex_ and changed_. The client instead makes blocking
 * calls on the test's thread. Its constructor finds the menu's path, and layout() must run before
 * click(), because it fills the label-to-id map that click() looks in.
 */
#pragma once
// A stand-in tray host for the real program's tray item on the test's session bus, and a client of
// the item's menu over com.canonical.dbusmenu, as a panel would read and click it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test {

using namespace std::chrono_literals;

// A tray host as a panel would be one: owns org.kde.StatusNotifierWatcher on the session bus and
// remembers which items registered. Runs its own main context on a thread.
class StandInTrayHost {
 public:
  // Where an item can be reached: the connection or well-known name that owns it, and its object
  // path there.
  struct Item {
    std::string bus_name, path;
  };

  StandInTrayHost() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // Blocks until the name is owned or setup failed, for at most 10 seconds. It returns normally
    // in each case, so the test has to ask ready().
    changed_.wait_for(lock, 10s, [this] { return owned_ || failed_; });
  }
  ~StandInTrayHost() {
    if (loop_) g_main_loop_quit(loop_);
    // The callbacks use this object's members, so the thread must end before they are destroyed.
    thread_.join();
  }

  bool ready() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  std::optional<Item> wait_for_item(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so an item that registered earlier is returned at
    // once. With several items, the first to register is returned.
    if (!changed_.wait_for(lock, limit, [this] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
  }

 private:
  // GDBus checks incoming calls against this description, so on_call can unpack its argument
  // without testing the type.
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  void run() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers callbacks to the context that is the thread's default at registration. This
    // must come before the object and name are registered, or the callbacks would go to a context
    // this loop doesn't run.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    guint object = 0, owner = 0;
    if (bus && info) {
      // There is no setter because the properties described above are read-only.
      static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
      object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                 nullptr, nullptr);
      owner = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                           on_acquired, on_lost, this, nullptr);
    }
    // An id of 0 means that step did not succeed. Waking the constructor here spares it the full
    // 10-second wait.
    if (!object || !owner) {
      std::lock_guard lock(mutex_);
      failed_ = true;
      changed_.notify_all();
    } else {
      g_main_loop_run(loop_);
    }
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (info) g_dbus_node_info_unref(info);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* host = static_cast<StandInTrayHost*>(self);
    std::lock_guard lock(host->mutex_);
    host->owned_ = true;
    host->changed_.notify_all();
  }
  // GDBus also calls this when the name could not be obtained, for example because another process
  // owns it, so the constructor stops waiting then too.
  static void on_lost(GDBusConnection*, const gchar*, gpointer self) {
    auto* host = static_cast<StandInTrayHost*>(self);
    std::lock_guard lock(host->mutex_);
    host->failed_ = true;
    host->changed_.notify_all();
  }

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer self) {
    auto* host = static_cast<StandInTrayHost*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // "&s" borrows the text from params, so it is not freed and is copied into the Item. From
      // sender :1.42, "/Tray" gives {":1.42", "/Tray"}, while "org.example.App" gives that name
      // with the path /StatusNotifierItem.
      g_variant_get(params, "(&s)", &service);
      // An item names either its object path (on the caller's connection) or a bus name.
      Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
      {
        // The lock covers the list and the wake-up but is released before the signal is sent.
        std::lock_guard lock(host->mutex_);
        host->items_.push_back(item);
        host->changed_.notify_all();
      }
      const std::string full = item.bus_name + item.path;
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", full.c_str()), nullptr);
    }
    // Both methods return nothing, so an empty reply serves each. RegisterStatusNotifierHost needs
    // no other work.
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self) {
    auto* host = static_cast<StandInTrayHost*>(self);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // What remains is the list of registered items. Giving the builder its type up front lets it
    // produce a valid empty array when nothing has registered.
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    std::lock_guard lock(host->mutex_);
    for (const auto& item : host->items_) g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
    return g_variant_builder_end(&names);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false, failed_ = false;
  std::vector<Item> items_;
};

// The tray item's menu as the host reads it over com.canonical.dbusmenu.
class TrayMenuClient {
 public:
  // Reads the item's Menu property to learn where the menu lives. If that call fails, menu_path_
  // stays empty and connected() returns false.
  explicit TrayMenuClient(const StandInTrayHost::Item& item) : bus_name_(item.bus_name), item_path_(item.path) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = call(item.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (!reply) return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The text belongs to value, so it is copied into menu_path_ before the references are
    // dropped.
    menu_path_ = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  ~TrayMenuClient() {
    if (bus_) g_object_unref(bus_);
  }

  // The labels in menu order, a submenu's entries after its own label and indented; "-" for separators.
  std::vector<std::string> layout() {
    // Ids from an earlier layout may no longer be valid, so a label that has gone can't be clicked
    // afterwards.
    ids_.clear();
    std::vector<std::string> out;
    // Asks for the tree from the root (id 0), to full depth (-1), with an empty name list meaning
    // every property.
    GVariant* reply = call(menu_path_, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply) return out;
    // Child 0 of the reply is the layout's revision number; child 1 is the root node.
    GVariant* root = g_variant_get_child_value(reply, 1);
    walk(root, "", out);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  // Takes the bare label, without the indentation that layout() adds. False means the label was
  // not in the last layout or the call failed; true means the program replied to the event.
  bool click(const std::string& label) {
    auto it = ids_.find(label);
    if (it == ids_.end()) return false;
    GVariant* reply = call(menu_path_, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", it->second, "clicked", g_variant_new_string(""), 0u), nullptr);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  bool connected() const { return bus_ && !menu_path_.empty(); }

  // A text property of the item's org.kde.StatusNotifierItem interface ("" when it has none).
  std::string item_text(const char* name) {
    GVariant* reply = call(item_path_, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!reply) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A property of another type gives "". A failed call also gives "", but call() has then marked
    // the test as failed.
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

 private:
  // Makes one blocking call with a 5-second limit. The call takes over the floating args, and the
  // caller must unref a non-null reply. An error marks the test as failed without stopping it and
  // comes back as null.
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args, const char* type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, bus_name_.c_str(), path.c_str(), iface, method, args,
                                                  type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, &error);
    if (error) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }

  // Goes through the tree depth first, adding a node's line before those of its children. A "File"
  // entry holding "Open" gives "File" and then "Open" indented by two spaces.
  void walk(GVariant* node, const std::string& indent, std::vector<std::string>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // "@" hands back new references to the two containers, which are released at the end.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // A lookup leaves its variable alone when the key is absent, so an entry without "visible"
    // counts as shown. label and type point into props, which must outlive their use.
    gboolean visible = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "visible", "b", &visible);
    std::string child_indent = indent;
    // The root has id 0 and adds neither a line nor indentation, so top-level entries start at the
    // margin.
    if (id != 0 && visible) {
      if (type && g_strcmp0(type, "separator") == 0) {
        out.push_back(indent + "-");
      } else if (label) {
        out.push_back(indent + label);
        // The key has no indent, and when two entries share a label, the later one replaces the
        // earlier.
        ids_[label] = id;
      }
      child_indent += "  ";
    }
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Children arrive wrapped in a variant, which has to be opened to reach the node itself;
      // both references are owned here.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      walk(child, child_indent, out);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
  }

  GDBusConnection* bus_ = nullptr;
  std::string bus_name_, item_path_, menu_path_;
  // Label to menu id, as of the latest layout() call.
  std::map<std::string, gint32> ids_;
};

}  // namespace test
