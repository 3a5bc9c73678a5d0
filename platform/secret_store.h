#pragma once
// The credential store: text secrets filed under a service identifier and an entry name; the pair
// names exactly one entry. On Windows this was the Credential Manager (generic credentials whose
// target is "<name>.<service>"); on Linux it is the Secret Service (gnome-keyring, KWallet...) through
// libsecret, each entry an item with the attributes service and account and the label
// "<name>.<service>".
//
// Every call goes to the store: nothing is cached, so a value written by another process is seen at
// once, and the store serialises its own access (calls may come from any thread).
//
// When no Secret Service answers (no session bus, no keyring to write into) the system store says so
// with errors of kind Unavailable, and a value written meanwhile is kept in this process's memory
// for the rest of the session: it reads back until the process ends and is then gone. Nothing is
// ever written to a plain file and no key is built into the program.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SecretError {
  enum class Kind {
    Failure,      // the store answered with an error
    Unavailable,  // no store answers; a write was kept for this session only
  };
  Kind kind = Kind::Failure;
  std::string text;  // the store layer's own text, fit to show to the user; never holds a secret
  // The call gave up waiting (the bus's call timeout, a reply that never came): nobody answered,
  // which says nothing about whether a store is there. Always of kind Unavailable.
  bool timed_out = false;
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's value, or nullopt when there is no such entry.
  virtual SecretResult<std::optional<std::string>> read(std::string_view service, std::string_view name) = 0;
  // Creates the entry or replaces its value. A failed write leaves the previous value in place.
  virtual SecretResult<void> write(std::string_view service, std::string_view name, std::string_view value) = 0;
  // Removes the entry: true when one was removed, false when there was none.
  virtual SecretResult<bool> remove(std::string_view service, std::string_view name) = 0;
  // The names of the service's entries, sorted, each once.
  virtual SecretResult<std::vector<std::string>> list(std::string_view service) = 0;
};

// The operating system's store with the session fallback described above. One object per process;
// the first call connects. Provided by nubix_platform_secret.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace platform
