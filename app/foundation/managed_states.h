#pragma once
// The managed application states that command handlers look up by parameter name ("shared",
// "chat", "taker", "flow", "pill", "desktop", "store", "link"). The start-up sequence and the setup
// step register each state once; handlers share it by reference.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

class ManagedStates {
 public:
  // Registers a state under its parameter name; a second registration of the name replaces nothing
  // and returns false.
  template <class T>
  bool manage(std::string_view name, std::shared_ptr<T> state) {
    std::unique_lock lock(mutex_);
    return entries_.try_emplace(std::string(name), Entry{std::move(state), typeid(T)}).second;
  }

  bool has(std::string_view name) const {
    std::shared_lock lock(mutex_);
    return entries_.contains(std::string(name));
  }

  // The state registered under name, or nullptr when none is (or it has another type).
  template <class T>
  std::shared_ptr<T> get(std::string_view name) const {
    std::shared_lock lock(mutex_);
    const auto it = entries_.find(std::string(name));
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.state);
  }

 private:
  struct Entry {
    std::shared_ptr<void> state;
    std::type_index type;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};
