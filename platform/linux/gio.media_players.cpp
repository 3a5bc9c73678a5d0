#include <gio/gio.h>

#include <map>

#include "platform/media_players.h"

namespace platform {
namespace {

constexpr const char* kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kRootIface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerIface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
const int kLimitMs = static_cast<int>(kBusCallLimit.count());

struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

std::optional<int64_t> as_int(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64)) {
    const uint64_t u = g_variant_get_uint64(v);
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) return static_cast<int64_t>(g_variant_get_double(v));
  return std::nullopt;
}

std::string as_text(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(v, nullptr);
  return {};
}

std::vector<std::string> as_texts(GVariant* v) {
  std::vector<std::string> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize n = 0;
    const gchar** items = g_variant_get_strv(v, &n);
    for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
    g_free(items);
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
    out.emplace_back(g_variant_get_string(v, nullptr));
  }
  return out;
}

bool as_bool(GVariant* v) { return g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v); }

void read_metadata(GVariant* dict, MediaPlayerStatus& s) {
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    const std::string k = key;
    if (k == "xesam:title") s.title = as_text(value);
    else if (k == "xesam:artist") s.artists = as_texts(value);
    else if (k == "xesam:album") s.album = as_text(value);
    else if (k == "mpris:length") s.length_us = as_int(value).value_or(0);
    else if (k == "mpris:trackid") s.track_id = as_text(value);
    else if (k == "mpris:artUrl") s.art_url = as_text(value);
    g_variant_unref(value);
  }
}

struct Handler {
  std::function<void()> changed;
};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
  auto* h = static_cast<Handler*>(data);
  if (h->changed) h->changed();
}

void free_handler(gpointer data) { delete static_cast<Handler*>(data); }

}  // namespace

struct MediaPlayerBus::Impl {
  GMainContext* loop = g_main_context_new();
  GDBusConnection* bus = nullptr;
  // Each watch's bus subscriptions, by watch id.
  std::map<unsigned, std::vector<unsigned>> watches;
  unsigned next_watch = 1;

  ~Impl() {
    if (bus) {
      for (auto& [watch, ids] : watches)
        for (unsigned id : ids) g_dbus_connection_signal_unsubscribe(bus, id);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Unsubscribing frees the handlers from the loop: let it run them before it goes.
    while (g_main_context_iteration(loop, FALSE)) {
    }
    g_main_context_unref(loop);
  }

  std::expected<VariantPtr, std::string> call(const std::string& dest, const char* iface, const char* method,
                                              GVariant* args, const GVariantType* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), kObjectPath, iface, method, args, reply_type,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kLimitMs, nullptr, &error);
    if (!reply) return std::unexpected(take_error(error));
    return VariantPtr(reply);
  }

  std::expected<VariantPtr, std::string> get_all(const std::string& dest, const char* iface) {
    auto reply = call(dest, kPropsIface, "GetAll", g_variant_new("(s)", iface), G_VARIANT_TYPE("(a{sv})"));
    if (!reply) return reply;
    return VariantPtr(g_variant_get_child_value(reply->get(), 0));
  }

  // A property that must be true before a call: the player's "no" otherwise.
  std::expected<void, std::string> require(const std::string& dest, const char* iface, const char* property) {
    auto reply = call(dest, kPropsIface, "Get", g_variant_new("(ss)", iface, property), G_VARIANT_TYPE("(v)"));
    if (!reply) return std::unexpected(reply.error());
    VariantPtr boxed(g_variant_get_child_value(reply->get(), 0));
    VariantPtr value(g_variant_get_variant(boxed.get()));
    if (!as_bool(value.get())) return std::unexpected(std::string(property) + " is false");
    return {};
  }

  std::expected<void, std::string> set(const std::string& dest, const char* property, GVariant* value) {
    auto reply = call(dest, kPropsIface, "Set", g_variant_new("(ssv)", kPlayerIface, property, value), nullptr);
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  std::expected<VariantPtr, std::string> bus_call(const char* method, GVariant* args, const GVariantType* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, kLimitMs, nullptr, &error);
    if (!reply) return std::unexpected(take_error(error));
    return VariantPtr(reply);
  }

  unsigned subscribe(const char* sender, const char* iface, const char* member, const char* arg0,
                     GDBusSignalFlags flags, std::function<void()> changed) {
    g_main_context_push_thread_default(loop);
    const unsigned id = g_dbus_connection_signal_subscribe(bus, sender, iface, member, nullptr, arg0, flags, on_signal,
                                                           new Handler{std::move(changed)}, free_handler);
    g_main_context_pop_thread_default(loop);
    return id;
  }
};

MediaPlayerBus::MediaPlayerBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaPlayerBus::~MediaPlayerBus() = default;

std::expected<std::unique_ptr<MediaPlayerBus>, std::string> MediaPlayerBus::connect() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return std::unexpected(take_error(error));
  auto impl = std::make_unique<Impl>();
  // Connected on the bus's own loop, so that a bus that does not answer is given up after the
  // same limit as a call.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GCancellable* cancel = g_cancellable_new();
  GAsyncResult* result = nullptr;
  g_main_context_push_thread_default(impl->loop);
  g_dbus_connection_new_for_address(
      address, flags, nullptr, cancel,
      [](GObject*, GAsyncResult* res, gpointer out) { *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(res)); },
      &result);
  g_main_context_pop_thread_default(impl->loop);
  g_free(address);
  GSource* timer = g_timeout_source_new(static_cast<guint>(kLimitMs));
  g_source_set_callback(
      timer, [](gpointer c) { return g_cancellable_cancel(G_CANCELLABLE(c)), gboolean(G_SOURCE_REMOVE); }, cancel,
      nullptr);
  g_source_attach(timer, impl->loop);
  while (!result) g_main_context_iteration(impl->loop, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
  g_object_unref(result);
  g_object_unref(cancel);
  if (!bus) return std::unexpected(take_error(error));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  impl->bus = bus;
  return std::unique_ptr<MediaPlayerBus>(new MediaPlayerBus(std::move(impl)));
}

std::expected<std::vector<std::string>, std::string> MediaPlayerBus::player_names() {
  auto reply = impl_->bus_call("ListNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (!reply) return std::unexpected(reply.error());
  VariantPtr names(g_variant_get_child_value(reply->get(), 0));
  std::vector<std::string> out;
  for (auto& n : as_texts(names.get()))
    if (n.starts_with(kPlayerPrefix)) out.push_back(std::move(n));
  return out;
}

std::expected<MediaPlayerStatus, std::string> MediaPlayerBus::read_player(const std::string& name) {
  auto props = impl_->get_all(name, kPlayerIface);
  if (!props) return std::unexpected(props.error());
  MediaPlayerStatus s;
  GVariantIter iter;
  g_variant_iter_init(&iter, props->get());
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    const std::string k = key;
    if (k == "Metadata" && g_variant_is_of_type(value, G_VARIANT_TYPE_VARDICT)) read_metadata(value, s);
    else if (k == "Position") s.position_us = as_int(value).value_or(0);
    else if (k == "PlaybackStatus") s.playback_status = as_text(value);
    else if (k == "Shuffle" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) s.shuffle = as_bool(value);
    else if (k == "LoopStatus" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) s.loop_status = as_text(value);
    else if (k == "CanGoNext") s.can_go_next = as_bool(value);
    else if (k == "CanGoPrevious") s.can_go_previous = as_bool(value);
    else if (k == "CanPlay") s.can_play = as_bool(value);
    else if (k == "CanPause") s.can_pause = as_bool(value);
    else if (k == "CanSeek") s.can_seek = as_bool(value);
    else if (k == "CanControl") s.can_control = as_bool(value);
    g_variant_unref(value);
  }
  return s;
}

std::expected<void, std::string> MediaPlayerBus::raise(const std::string& name) {
  if (auto ok = impl_->require(name, kRootIface, "CanRaise"); !ok) return ok;
  auto reply = impl_->call(name, kRootIface, "Raise", nullptr, nullptr);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> MediaPlayerBus::call(const std::string& name, const std::string& method) {
  const char* can = method == "Next" ? "CanGoNext" : method == "Previous" ? "CanGoPrevious" : "CanPause";
  if (auto ok = impl_->require(name, kPlayerIface, can); !ok) return ok;
  auto reply = impl_->call(name, kPlayerIface, method.c_str(), nullptr, nullptr);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> MediaPlayerBus::set_position(const std::string& name, const std::string& track_id,
                                                              int64_t position_us) {
  if (!g_variant_is_object_path(track_id.c_str())) return std::unexpected("the track has no valid id");
  if (auto ok = impl_->require(name, kPlayerIface, "CanSeek"); !ok) return ok;
  auto reply = impl_->call(name, kPlayerIface, "SetPosition", g_variant_new("(ox)", track_id.c_str(), position_us),
                           nullptr);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> MediaPlayerBus::set_shuffle(const std::string& name, bool on) {
  if (auto ok = impl_->require(name, kPlayerIface, "CanControl"); !ok) return ok;
  return impl_->set(name, "Shuffle", g_variant_new_boolean(on));
}

std::expected<void, std::string> MediaPlayerBus::set_loop_status(const std::string& name, const std::string& status) {
  if (auto ok = impl_->require(name, kPlayerIface, "CanControl"); !ok) return ok;
  return impl_->set(name, "LoopStatus", g_variant_new_string(status.c_str()));
}

unsigned MediaPlayerBus::watch_names(std::function<void()> changed) {
  const unsigned id = impl_->subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                       "org.mpris.MediaPlayer2", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
                                       std::move(changed));
  if (!id) return 0;
  impl_->watches[impl_->next_watch] = {id};
  return impl_->next_watch++;
}

unsigned MediaPlayerBus::watch_player(const std::string& name, std::function<void()> changed) {
  // The owner's unique name: a signal from anyone else who claims to be the player is ignored.
  auto reply = impl_->bus_call("GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"));
  if (!reply) return 0;
  const gchar* owner = nullptr;
  g_variant_get(reply->get(), "(&s)", &owner);
  const std::string unique = owner;
  auto shared = std::make_shared<std::function<void()>>(std::move(changed));
  std::vector<unsigned> ids;
  if (unsigned id = impl_->subscribe(unique.c_str(), kPropsIface, "PropertiesChanged", kPlayerIface,
                                     G_DBUS_SIGNAL_FLAGS_NONE, [shared] { (*shared)(); }))
    ids.push_back(id);
  if (unsigned id = impl_->subscribe(unique.c_str(), kPlayerIface, "Seeked", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     [shared] { (*shared)(); }))
    ids.push_back(id);
  if (ids.empty()) return 0;
  impl_->watches[impl_->next_watch] = std::move(ids);
  return impl_->next_watch++;
}

void MediaPlayerBus::unwatch(unsigned id) {
  auto it = impl_->watches.find(id);
  if (it == impl_->watches.end()) return;
  for (unsigned sub : it->second) g_dbus_connection_signal_unsubscribe(impl_->bus, sub);
  impl_->watches.erase(it);
}

void MediaPlayerBus::wait() { g_main_context_iteration(impl_->loop, TRUE); }

std::function<void()> MediaPlayerBus::waker() {
  std::shared_ptr<GMainContext> loop(g_main_context_ref(impl_->loop), g_main_context_unref);
  return [loop] { g_main_context_wakeup(loop.get()); };
}

}  // namespace platform
