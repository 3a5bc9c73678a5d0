#include "app/foundation/secrets.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/foundation/identity.h"
#include "app/foundation/log.h"
#include "app/foundation/translate.h"

namespace {

struct SecretsState {
  std::mutex mutex;
  std::shared_ptr<platform::CredentialStore> store;  // nullptr: the system's
  SecretFollowUps follow_ups;
};

// Never destroyed: a thread may still reach the store while the program ends.
SecretsState& secrets_state() {
  static auto* state = new SecretsState;
  return *state;
}

// Waits for the start's question to the store to be settled (see check_credential_store_answers).
void settle_start_check();

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

std::string unknown_key(std::string_view name) { return "unknown key " + std::string(name); }

// UTF-16 length of a UTF-8 text, or nullopt when the bytes are not UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      len = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      len = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
      cp = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

// The text a page shows for a failed write. When no keyring answers, the value was kept for this
// session, and the user has to know it will be gone after a restart.
std::string write_error_text(const platform::SecretError& e) {
  if (e.kind == platform::SecretError::Kind::Unavailable)
    return translate("No system keyring answers, so this value is kept only until Nubix quits ({error})",
                     {{"error", e.text}});
  return e.text;
}

bool holds_value(const SecretEntry& entry) {
  auto current = entry.get();
  return !current || (*current && !(*current)->empty());
}

std::optional<std::string> read_value(const SecretEntry& entry) {
  auto value = entry.get();
  if (!value || !*value || (*value)->empty()) return std::nullopt;
  return std::move(**value);
}

}  // namespace

void set_credential_store(std::shared_ptr<platform::CredentialStore> store) {
  auto& s = secrets_state();
  std::lock_guard lock(s.mutex);
  s.store = std::move(store);
}

std::shared_ptr<platform::CredentialStore> credential_store() {
  settle_start_check();
  auto& s = secrets_state();
  std::lock_guard lock(s.mutex);
  if (!s.store) return platform::system_credential_store();
  return s.store;
}

namespace {

// The store of a run whose keyring did not answer at start. Until it answers, what the run sets or
// clears is kept here and reads see only that (asking the keyring would wait for it); once it
// answers, every change kept meanwhile is written into it, and reads see what could not be written
// before they see the keyring, so a key the page accepted is never replaced by an older one.
class HandOverStore final : public platform::CredentialStore {
 public:
  explicit HandOverStore(std::shared_ptr<platform::CredentialStore> keyring) : keyring_(std::move(keyring)) {}

  platform::SecretResult<std::optional<std::string>> read(std::string_view service, std::string_view name) override {
    {
      std::lock_guard lock(mutex_);
      if (auto it = kept_.find(key(service, name)); it != kept_.end()) return it->second;
      if (!answered_) return std::unexpected(not_yet());
    }
    return keyring_->read(service, name);
  }

  platform::SecretResult<void> write(std::string_view service, std::string_view name, std::string_view value) override {
    std::lock_guard writing(writes_);
    {
      std::lock_guard lock(mutex_);
      if (!answered_) {
        kept_[key(service, name)] = std::string(value);
        return std::unexpected(not_yet());
      }
    }
    auto written = keyring_->write(service, name, value);
    if (written) forget(service, name);
    return written;
  }

  platform::SecretResult<bool> remove(std::string_view service, std::string_view name) override {
    std::lock_guard writing(writes_);
    bool had_value = false;
    {
      std::lock_guard lock(mutex_);
      auto it = kept_.find(key(service, name));
      had_value = it != kept_.end() && it->second.has_value();
      if (!answered_) {
        kept_[key(service, name)] = std::nullopt;
        return had_value;
      }
    }
    auto removed = keyring_->remove(service, name);
    if (!removed) return removed;
    forget(service, name);
    return *removed || had_value;
  }

  platform::SecretResult<std::vector<std::string>> list(std::string_view service) override {
    std::set<std::string> names;
    {
      std::lock_guard lock(mutex_);
      if (answered_) {
        auto listed = keyring_->list(service);
        if (!listed) return listed;
        names.insert(listed->begin(), listed->end());
      }
      for (const auto& [k, v] : kept_) {
        if (k.first != service) continue;
        if (v) names.insert(k.second);
        else names.erase(k.second);
      }
    }
    return std::vector<std::string>(names.begin(), names.end());
  }

  // The keyring answered: writes what was kept into it. True when all of it went in; what did not
  // stays here (and is read from here) and is logged by name.
  bool hand_over() {
    std::lock_guard writing(writes_);
    std::map<Key, std::optional<std::string>> kept;
    {
      std::lock_guard lock(mutex_);
      answered_ = true;
      kept = kept_;
    }
    bool all = true;
    for (const auto& [k, value] : kept) {
      std::optional<std::string> error;
      if (value) {
        if (auto written = keyring_->write(k.first, k.second, *value); !written) error = written.error().text;
      } else if (auto removed = keyring_->remove(k.first, k.second); !removed) {
        error = removed.error().text;
      }
      if (error) {
        all = false;
        app_log("secrets: " + k.second + " could not be written to the keyring and stays in memory: " + *error);
        continue;
      }
      forget(k.first, k.second);
    }
    return all;
  }

 private:
  using Key = std::pair<std::string, std::string>;
  static Key key(std::string_view service, std::string_view name) { return {std::string(service), std::string(name)}; }
  static platform::SecretError not_yet() {
    return {platform::SecretError::Kind::Unavailable,
            "Couldn't access platform secure storage: the keyring has not answered since Nubix started; the value "
            "is kept in memory and written to it once it answers"};
  }
  void forget(std::string_view service, std::string_view name) {
    std::lock_guard lock(mutex_);
    kept_.erase(key(service, name));
  }

  const std::shared_ptr<platform::CredentialStore> keyring_;
  std::mutex writes_;  // one change at a time reaches the keyring, the hand-over's first
  std::mutex mutex_;
  bool answered_ = false;
  std::map<Key, std::optional<std::string>> kept_;  // nullopt: cleared meanwhile
};

// Whether a call's outcome is the store's answer. A call that only waited out the bus's time limit
// is none: the keyring may be stopped or busy and answer the next call.
template <class T>
bool is_answer(const platform::SecretResult<T>& result) {
  return result || !result.error().timed_out;
}

}  // namespace

namespace {

// The start's question to the store. The asking thread may outlive the run's interest in it by as
// long as the store takes.
struct StartCheck {
  std::shared_ptr<platform::CredentialStore> store;  // the one asked
  std::chrono::milliseconds limit{0};
  std::chrono::steady_clock::time_point deadline;
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;
  bool gave_up = false;
  std::shared_ptr<HandOverStore> hand_over;  // made when the wait gave up
};

// The run's check; never destroyed: a thread may still reach the store while the program ends.
std::mutex& check_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<StartCheck>& check_slot() {
  static auto* slot = new std::shared_ptr<StartCheck>;
  return *slot;
}

// Until the store answered or the limit passed; then, without an answer, the run keeps its
// secrets in memory. True when the store answered in time.
bool settle(StartCheck& check) {
  std::unique_lock lock(check.mutex);
  if (check.gave_up) return false;
  if (check.changed.wait_until(lock, check.deadline, [&] { return check.answered; })) return true;
  check.gave_up = true;
  check.hand_over = std::make_shared<HandOverStore>(check.store);
  set_credential_store(check.hand_over);
  const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(check.limit).count() / 1000.0;
  std::ostringstream shown;
  shown << seconds;
  app_log("secrets: the keyring did not answer within " + shown.str() +
          " s; new secrets are kept in memory until it does");
  return false;
}

void ask_until_answered(const std::shared_ptr<StartCheck>& check) {
  // Asked again after a call that timed out, a pause apart (a reply that never comes may also
  // fail at once), until it answers.
  while (!is_answer(check->store->list(kAppIdentifier))) {
    std::unique_lock lock(check->mutex);
    check->changed.wait_for(lock, check->limit);
  }
  std::shared_ptr<HandOverStore> hand_over;
  {
    std::lock_guard lock(check->mutex);
    check->answered = true;
    check->changed.notify_all();
    hand_over = check->hand_over;
  }
  if (!hand_over) return;
  if (hand_over->hand_over()) {
    // Nothing left in memory: the keyring is the store again.
    std::lock_guard lock(secrets_state().mutex);
    if (secrets_state().store == hand_over) secrets_state().store = check->store;
  }
  app_log("secrets: the keyring answered after the start; new secrets go to it again");
}

}  // namespace

namespace {
void settle_start_check() {
  std::shared_ptr<StartCheck> check;
  {
    std::lock_guard lock(check_mutex());
    check = check_slot();
  }
  if (check) (void)settle(*check);
}

}  // namespace

void start_credential_store_check(std::chrono::milliseconds limit) {
  auto check = std::make_shared<StartCheck>();
  check->store = credential_store();
  check->limit = limit;
  check->deadline = std::chrono::steady_clock::now() + limit;
  try {
    std::thread([check] { ask_until_answered(check); }).detach();
  } catch (const std::system_error&) {
    return;  // no thread to ask from: the store is asked as usual
  }
  std::lock_guard lock(check_mutex());
  check_slot() = std::move(check);
}

bool check_credential_store_answers(std::chrono::milliseconds limit) {
  start_credential_store_check(limit);
  std::shared_ptr<StartCheck> check;
  {
    std::lock_guard lock(check_mutex());
    check = check_slot();
  }
  return !check || settle(*check);
}

void set_secret_follow_ups(SecretFollowUps follow_ups) {
  auto& s = secrets_state();
  std::lock_guard lock(s.mutex);
  s.follow_ups = std::move(follow_ups);
}

namespace {
void follow_up(std::function<void()> SecretFollowUps::*which) {
  std::function<void()> call;
  {
    auto& s = secrets_state();
    std::lock_guard lock(s.mutex);
    call = s.follow_ups.*which;
  }
  if (call) call();
}
}  // namespace

platform::SecretResult<std::optional<std::string>> SecretEntry::get() const {
  return credential_store()->read(service, name);
}

platform::SecretResult<void> SecretEntry::set(std::string_view value) const {
  const auto units = utf16_units(value);
  if (!units) return std::unexpected(platform::SecretError{{}, "Attribute password is invalid: not UTF-8 text"});
  if (*units * 2 > kSecretMaxBytes)
    return std::unexpected(platform::SecretError{
        {}, "Attribute 'password' is longer than platform limit of " + std::to_string(kSecretMaxBytes) + " chars"});
  return credential_store()->write(service, name, value);
}

platform::SecretResult<bool> SecretEntry::remove() const { return credential_store()->remove(service, name); }

std::expected<SecretEntry, std::string> make_secret_entry(std::string_view service, std::string_view name) {
  if (service.empty()) return std::unexpected("Attribute service is invalid: empty");
  if (name.empty()) return std::unexpected("Attribute user is invalid: empty");
  return SecretEntry{std::string(service), std::string(name)};
}

std::optional<SecretEntry> api_secret_entry(std::string_view name) {
  if (!in_table(kApiSecretNames, name)) return std::nullopt;
  auto entry = make_secret_entry(kAppIdentifier, name);
  if (!entry) return std::nullopt;
  return *entry;
}

std::optional<std::string> api_secret(std::string_view name) {
  auto entry = api_secret_entry(name);
  if (!entry) return std::nullopt;
  return read_value(*entry);
}

std::expected<void, std::string> set_api_secret(std::string_view name, std::string_view value) {
  auto entry = api_secret_entry(name);
  if (!entry) return std::unexpected(unknown_key(name));
  if (!value.empty()) {
    if (auto written = entry->set(value); !written) return std::unexpected(write_error_text(written.error()));
    return {};
  }
  // The delete's own answer does not matter (a missing entry is fine); an entry that still holds a
  // value afterwards does, or the page would show a key as removed that every feature still uses.
  auto removed = entry->remove();
  if (!removed && holds_value(*entry)) return std::unexpected(removed.error().text);
  return {};
}

std::expected<SecretEntry, std::string> link_secret_entry(std::string_view name) {
  if (!in_table(kLinkSecretNames, name)) return std::unexpected(unknown_key(name));
  return make_secret_entry(kAppIdentifier, name);
}

std::optional<std::string> link_secret(std::string_view name) {
  auto entry = link_secret_entry(name);
  if (!entry) return std::nullopt;
  return read_value(*entry);
}

std::expected<void, std::string> set_link_secret(std::string_view name, std::string_view value) {
  auto entry = link_secret_entry(name);
  if (!entry) return std::unexpected(entry.error());
  if (!value.empty()) {
    if (auto written = entry->set(value); !written) return std::unexpected(write_error_text(written.error()));
    return {};
  }
  if (auto removed = entry->remove(); !removed) return std::unexpected(removed.error().text);
  return {};
}

// ---- page commands ----

namespace {

std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::expected<std::string, std::string> text_arg(const Json& args, std::string_view command, std::string_view key) {
  auto fail = [&](const std::string& reason) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + reason);
  };
  if (!args.is_object()) return fail("command " + std::string(command) + " missing required key " + std::string(key));
  auto it = args.find(key);
  if (it == args.end()) return fail("command " + std::string(command) + " missing required key " + std::string(key));
  if (!it->is_string()) return fail("invalid type: " + json_kind(*it) + ", expected a string");
  return it->get<std::string>();
}

}  // namespace

std::expected<Json, std::string> secret_present(const Json& args) {
  auto key = text_arg(args, "secret_present", "key");
  if (!key) return std::unexpected(key.error());
  return Json(api_secret(*key).has_value());
}

std::expected<Json, std::string> secret_set(const Json& args) {
  auto key = text_arg(args, "secret_set", "key");
  if (!key) return std::unexpected(key.error());
  auto value = text_arg(args, "secret_set", "value");
  if (!value) return std::unexpected(value.error());

  // Only local_set_key gives this entry its form (the key bound to the address it may go to).
  if (*key == "openai-compatible-key") return std::unexpected("use local_set_key");

  if (*key == "github-token") {
    const auto before = api_secret(*key);
    if (auto set = set_api_secret(*key, *value); !set) return std::unexpected(set.error());
    if (api_secret(*key) != before) follow_up(&SecretFollowUps::github_token_changed);
    return Json(nullptr);
  }

  if (auto set = set_api_secret(*key, *value); !set) return std::unexpected(set.error());
  if (*key == "gitea-url" || *key == "gitea-token") follow_up(&SecretFollowUps::gitea_credentials_changed);
  if (*key == "anthropic-api-key") follow_up(&SecretFollowUps::start_voice_listener);
  return Json(nullptr);
}

std::expected<Json, std::string> secret_clear(const Json& args) {
  auto key = text_arg(args, "secret_clear", "key");
  if (!key) return std::unexpected(key.error());

  const bool had_github_token = *key == "github-token" && api_secret(*key).has_value();
  auto entry = api_secret_entry(*key);
  if (!entry) return std::unexpected(unknown_key(*key));
  if (auto removed = entry->remove(); !removed) return std::unexpected(removed.error().text);

  if (*key == "anthropic-api-key") follow_up(&SecretFollowUps::start_voice_listener);
  if (had_github_token) follow_up(&SecretFollowUps::github_token_changed);
  if (*key == "gitea-url" || *key == "gitea-token") follow_up(&SecretFollowUps::gitea_credentials_changed);
  return Json(nullptr);
}
