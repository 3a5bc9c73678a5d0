#pragma once
// The program's JSON type keeps key order (files of other programs and our own are written back
// in the order they were read).
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// The text, or null where there is none.
inline Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Removes a key the way the agents' own settings writers do: the object's last key moves into the
// freed position, every other key keeps its place. Returns false (and changes nothing) when the
// value is no object or has no such key.
inline bool json_erase_swap(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto found = object.find(std::string(key));
  if (found == object.end()) return false;
  const size_t at = static_cast<size_t>(std::distance(object.begin(), found));
  const size_t last = object.size() - 1;
  if (at == last) {
    object.erase(found);
    return true;
  }
  Json rebuilt = Json::object();
  size_t i = 0;
  for (auto it = object.begin(); it != object.end(); ++it, ++i) {
    if (i == last) break;
    if (i == at) {
      auto tail = std::prev(object.end());
      rebuilt[tail.key()] = std::move(tail.value());
    } else {
      rebuilt[it.key()] = std::move(it.value());
    }
  }
  object = std::move(rebuilt);
  return true;
}
