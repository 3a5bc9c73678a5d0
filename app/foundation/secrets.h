#pragma once
// The secret store. API keys, tokens, service addresses that carry credentials and the phone and
// WhatsApp links' own keys are never written to the program's files: each is one entry of the
// credential store (platform/secret_store.h), filed under the application identifier with a name
// from one of two fixed tables.
//
// - A value is a text; the empty text never stands in the store: reading it counts as absent,
//   writing it deletes the entry. Names are matched exactly, case included.
// - Values are limited to 2,560 bytes as UTF-16LE (1,280 UTF-16 units), the Windows store's limit,
//   so that what is stored here would be stored there too.
// - No lock and no cache: every call goes to the store; callers on any thread may see a value
//   before or after a concurrent write.
// - Reads never fail: every problem reads as an absent value.
// - Nothing here logs a value.
#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/json.h"
#include "platform/secret_store.h"

// The user's keys for outside services, in table order.
inline constexpr std::array<std::string_view, 18> kApiSecretNames = {
    "anthropic-api-key", "openai-api-key",  "google-api-key",     "openrouter-api-key", "openai-compatible-key",
    "n8n-url",           "n8n-api-key",     "vercel-token",       "github-token",       "gitlab-url",
    "gitlab-token",      "gitea-url",       "gitea-token",        "stripe-api-key",     "resend-api-key",
    "notion-api-key",    "calcom-api-key",  "elevenlabs-api-key",
};

// The phone link's and the WhatsApp link's own material, in table order.
inline constexpr std::array<std::string_view, 9> kLinkSecretNames = {
    "phone-link-cert",  "phone-link-key",   "phone-link-token", "phone-relay-room",        "phone-relay-key",
    "phone-relay-access", "whatsapp-url",   "whatsapp-api-key", "whatsapp-webhook-secret",
};

// Largest value, in bytes of its UTF-16LE form.
inline constexpr std::size_t kSecretMaxBytes = 2560;

// One entry of the credential store: the service is the application identifier (or, for the
// migration, the former one) and the name the entry's name.
struct SecretEntry {
  std::string service;
  std::string name;

  // The stored text, nullopt when the entry does not exist.
  platform::SecretResult<std::optional<std::string>> get() const;
  // Stores the text; fails with "Attribute 'password' is longer than platform limit of 2560 chars"
  // for a longer value and with "Attribute password is invalid: not UTF-8 text" for bytes that are
  // no text. A failed write leaves the previous value.
  platform::SecretResult<void> set(std::string_view value) const;
  // True when the entry was removed, false when there was none.
  platform::SecretResult<bool> remove() const;
};

// Makes the entry for a service and a name; the store refuses an empty service or name.
std::expected<SecretEntry, std::string> make_secret_entry(std::string_view service, std::string_view name);

// Entry for a name of the API table, or nullopt for any other name.
std::optional<SecretEntry> api_secret_entry(std::string_view name);
// The stored value of an API-table entry; nullopt when the name is outside the table, the entry is
// missing or empty, or the store fails.
std::optional<std::string> api_secret(std::string_view name);
// Stores the value under an API-table name; the empty value deletes the entry. Errors: "unknown key
// {name}" or the store's text. A delete that fails while the entry still holds a value is a failure.
std::expected<void, std::string> set_api_secret(std::string_view name, std::string_view value);

// Entry for a name of the link table, or "unknown key {name}".
std::expected<SecretEntry, std::string> link_secret_entry(std::string_view name);
std::optional<std::string> link_secret(std::string_view name);
// As set_api_secret, over the link table; a failed delete is reported unless there was no entry.
std::expected<void, std::string> set_link_secret(std::string_view name, std::string_view value);

// What the phone link gets to reach its own secrets: the link table only. No state of its own.
class SecretStore {
 public:
  std::optional<std::string> get(std::string_view name) const { return link_secret(name); }
  std::expected<void, std::string> set(std::string_view name, std::string_view value) const {
    return set_link_secret(name, value);
  }
};

// The credential store every call above goes to. By default the system's
// (platform::system_credential_store); tests install a fake. nullptr puts the system's back.
void set_credential_store(std::shared_ptr<platform::CredentialStore> store);
std::shared_ptr<platform::CredentialStore> credential_store();

// At start, before anything reads a secret: asks the store once, on a thread of its own, and gives
// it `limit` to answer (a keyring on the bus may take 25 s a call, or wait on its unlock prompt);
// every call into the store meanwhile waits for that answer, at most until the limit. Only a call
// that came back counts as an answer: one that waited out the bus's time limit does not, and the
// store is asked again (`limit` apart) until it answers. Until a store that did not answer in time
// does answer, what the run sets or clears is kept in memory and read from there ("secrets: the
// keyring did not answer within {n} s; ..."); once it answers, all of it is written into the store
// ("secrets: the keyring answered after the start; ..."). A change the store then refuses stays in
// memory, is read from there before the store, and is logged by its name.
inline constexpr std::chrono::seconds kCredentialStoreStartWait{3};
void start_credential_store_check(std::chrono::milliseconds limit = kCredentialStoreStartWait);
// The same, and waits for the outcome: true when the store answered in time.
bool check_credential_store_answers(std::chrono::milliseconds limit = kCredentialStoreStartWait);

// What other features do after a page changed a key (installed by the setup step; unset ones are
// skipped). Called on the page command's thread, only after a successful change.
struct SecretFollowUps {
  std::function<void()> github_token_changed;      // the stored "github-token" changed
  std::function<void()> gitea_credentials_changed;  // "gitea-url" or "gitea-token" was set or cleared
  std::function<void()> start_voice_listener;       // "anthropic-api-key" was set or cleared
};
void set_secret_follow_ups(SecretFollowUps follow_ups);

// Page commands of the settings pages. Arguments as the pages send them ({key} or {key, value},
// texts); a missing or mistyped argument answers "invalid args `{key}` for command `{command}`:
// {reason}". Success answers true/false (secret_present) or null.
std::expected<Json, std::string> secret_present(const Json& args);
std::expected<Json, std::string> secret_set(const Json& args);
std::expected<Json, std::string> secret_clear(const Json& args);
