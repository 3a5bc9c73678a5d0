// The credential store over the Secret Service (libsecret). Values travel as binary SecretValues of
// type text/plain so that any text, NUL bytes included, comes back byte for byte.
#include <libsecret/secret.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/secret_store.h"

namespace platform {
namespace {

// Items are matched by their attributes only: the schema name is not part of the match, so an item
// stored by secret-tool with the same attributes is the same entry.
const ::SecretSchema* schema() {
  static const ::SecretSchema s = {
      "app.nubix.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
  };
  return &s;
}

struct GErrorPtr {
  GError* e = nullptr;
  ~GErrorPtr() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
};

struct Attributes {
  GHashTable* table;
  Attributes(std::string_view service, std::optional<std::string_view> name)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    if (name) g_hash_table_insert(table, g_strdup("account"), g_strndup(name->data(), name->size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

struct ValuePtr {
  SecretValue* v = nullptr;
  ~ValuePtr() {
    if (v) secret_value_unref(v);
  }
};

// Errors that mean "nobody holds secrets here": no bus or no service on it, no collection to write
// into, or one that stays locked because no prompt can be shown. Everything else is the store's
// own answer.
bool means_unavailable(const GError* e) {
  if (e->domain == G_DBUS_ERROR) return true;
  if (e->domain == G_IO_ERROR) return true;  // bus address or connection failures
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_NO_SUCH_OBJECT || e->code == SECRET_ERROR_IS_LOCKED;
  return false;
}

// A call that waited out its time limit (25 s on the session bus) without a reply.
bool means_no_reply(const GError* e) {
  if (e->domain == G_IO_ERROR) return e->code == G_IO_ERROR_TIMED_OUT;
  if (e->domain == G_DBUS_ERROR)
    return e->code == G_DBUS_ERROR_NO_REPLY || e->code == G_DBUS_ERROR_TIMEOUT || e->code == G_DBUS_ERROR_TIMED_OUT;
  return false;
}

platform::SecretError to_error(const GError* e) {
  const std::string message = e && e->message ? e->message : "unknown error";
  if (e && means_unavailable(e))
    return {platform::SecretError::Kind::Unavailable, "Couldn't access platform secure storage: " + message,
            means_no_reply(e)};
  return {platform::SecretError::Kind::Failure, "Platform secure storage failure: " + message};
}

class LibsecretStore final : public CredentialStore {
 public:
  SecretResult<std::optional<std::string>> read(std::string_view service, std::string_view name) override {
    {
      std::lock_guard lock(mutex_);
      if (auto it = session_.find(key(service, name)); it != session_.end()) return it->second;
    }
    Attributes attrs(service, name);
    GErrorPtr err;
    ValuePtr value{secret_password_lookupv_binary_sync(schema(), attrs.table, nullptr, err.out())};
    if (err.e) return std::unexpected(to_error(err.e));
    if (!value.v) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.v, &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  SecretResult<void> write(std::string_view service, std::string_view name, std::string_view value) override {
    Attributes attrs(service, name);
    const std::string label = std::string(name) + "." + std::string(service);
    ValuePtr secret{secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain")};
    GErrorPtr err;
    const gboolean ok = secret_password_storev_binary_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                           label.c_str(), secret.v, nullptr, err.out());
    std::lock_guard lock(mutex_);
    if (ok) {
      session_.erase(key(service, name));
      return {};
    }
    platform::SecretError e = to_error(err.e);
    if (e.kind == platform::SecretError::Kind::Unavailable) session_[key(service, name)] = std::string(value);
    return std::unexpected(std::move(e));
  }

  SecretResult<bool> remove(std::string_view service, std::string_view name) override {
    bool from_session = false;
    {
      std::lock_guard lock(mutex_);
      from_session = session_.erase(key(service, name)) > 0;
    }
    Attributes attrs(service, name);
    GErrorPtr err;
    const gboolean removed = secret_password_clearv_sync(schema(), attrs.table, nullptr, err.out());
    if (err.e) {
      platform::SecretError e = to_error(err.e);
      // A value that only lived in this session is gone; the unreachable store holds nothing of ours.
      if (from_session && e.kind == platform::SecretError::Kind::Unavailable) return true;
      return std::unexpected(std::move(e));
    }
    return removed || from_session;
  }

  SecretResult<std::vector<std::string>> list(std::string_view service) override {
    std::set<std::string> names;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [k, v] : session_)
        if (k.first == service) names.insert(k.second);
    }
    Attributes attrs(service, std::nullopt);
    GErrorPtr err;
    GList* found = secret_password_searchv_sync(schema(), attrs.table, SECRET_SEARCH_ALL, nullptr, err.out());
    if (err.e) {
      platform::SecretError e = to_error(err.e);
      if (names.empty() || e.kind != platform::SecretError::Kind::Unavailable) return std::unexpected(std::move(e));
    }
    for (GList* it = found; it; it = it->next) {
      GHashTable* item_attrs = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(it->data));
      if (!item_attrs) continue;
      if (auto* account = static_cast<const char*>(g_hash_table_lookup(item_attrs, "account"))) names.insert(account);
      g_hash_table_unref(item_attrs);
    }
    g_list_free_full(found, g_object_unref);
    return std::vector<std::string>(names.begin(), names.end());
  }

 private:
  using Key = std::pair<std::string, std::string>;
  static Key key(std::string_view service, std::string_view name) { return {std::string(service), std::string(name)}; }

  std::mutex mutex_;
  std::map<Key, std::string> session_;  // values written while no store answered; this process only
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  // Never destroyed: a thread may still be in a call (a keyring prompt ends when it ends) while
  // the program's statics go.
  static const auto* store = new std::shared_ptr<CredentialStore>(std::make_shared<LibsecretStore>());
  return *store;
}

}  // namespace platform
