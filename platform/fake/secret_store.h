#pragma once
// An in-memory credential store for tests: entries of any number of services, and a fault hook
// that makes chosen calls fail the way the real store can.
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/secret_store.h"

namespace platform::fake {

class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Op { Read, Write, Remove, List };
  // Asked before every call; an error it returns is the call's answer and nothing changes.
  using Fault = std::function<std::optional<SecretError>(Op op, std::string_view service, std::string_view name)>;

  SecretResult<std::optional<std::string>> read(std::string_view service, std::string_view name) override;
  SecretResult<void> write(std::string_view service, std::string_view name, std::string_view value) override;
  SecretResult<bool> remove(std::string_view service, std::string_view name) override;
  SecretResult<std::vector<std::string>> list(std::string_view service) override;

  void set_fault(Fault fault);
  // Every entry as (service, name) -> value, for checks.
  std::map<std::pair<std::string, std::string>, std::string> entries() const;
  // Number of calls made, of any kind.
  int calls() const;

 private:
  std::optional<SecretError> fault(Op op, std::string_view service, std::string_view name);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  Fault fault_;
  int calls_ = 0;
};

}  // namespace platform::fake
