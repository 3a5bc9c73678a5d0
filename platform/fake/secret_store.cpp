/*
 * Keeps credentials in one ordered map guarded by a mutex. Each store operation first passes
 * through the private fault(), which counts it and consults the hook, then locks again to touch
 * the map. Between those two locks another thread may change the entries.
 */
#include "platform/fake/secret_store.h"

namespace platform::fake {

namespace {
std::pair<std::string, std::string> key(std::string_view service, std::string_view name) {
  return {std::string(service), std::string(name)};
}
}  // namespace

std::optional<SecretError> MemoryCredentialStore::fault(Op op, std::string_view service, std::string_view name) {
  Fault f;
  {
    std::lock_guard lock(mutex_);
    ++calls_;
    // Copied so that the hook runs with the mutex free: it may then call entries() or set_fault(),
    // which would otherwise deadlock on this non-recursive mutex.
    f = fault_;
  }
  if (!f) return std::nullopt;
  return f(op, service, name);
}

SecretResult<std::optional<std::string>> MemoryCredentialStore::read(std::string_view service, std::string_view name) {
  if (auto e = fault(Op::Read, service, name)) return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key(service, name));
  // A missing entry is a success holding nullopt, distinct from a stored empty value.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

SecretResult<void> MemoryCredentialStore::write(std::string_view service, std::string_view name,
                                                std::string_view value) {
  if (auto e = fault(Op::Write, service, name)) return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  entries_[key(service, name)] = std::string(value);
  return {};
}

SecretResult<bool> MemoryCredentialStore::remove(std::string_view service, std::string_view name) {
  if (auto e = fault(Op::Remove, service, name)) return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  return entries_.erase(key(service, name)) > 0;
}

SecretResult<std::vector<std::string>> MemoryCredentialStore::list(std::string_view service) {
  if (auto e = fault(Op::List, service, {})) return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // The map orders its keys by service, then name, so names come out sorted: writing "b" then "a"
  // lists "a", "b".
  for (const auto& [k, v] : entries_)
    if (k.first == service) names.push_back(k.second);
  return names;
}

void MemoryCredentialStore::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

std::map<std::pair<std::string, std::string>, std::string> MemoryCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

int MemoryCredentialStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace platform::fake
