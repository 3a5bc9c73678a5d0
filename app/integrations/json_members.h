#pragma once
// How the service fetchers read members of outside JSON: a member of the wrong type counts as
// absent. An integer is a JSON integer that fits a signed 64-bit value; 5.0 or 1e3 is none.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "app/foundation/json.h"

namespace json_members {

inline const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

inline const Json* object_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_object() ? v : nullptr;
}

inline const Json* list_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_array() ? v : nullptr;
}

inline std::optional<std::string> as_text(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

inline std::optional<std::string> text_member(const Json& object, const char* key) {
  return as_text(member(object, key));
}

inline std::optional<int64_t> as_i64(const Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return v->get<int64_t>();
}

inline std::optional<int64_t> i64_member(const Json& object, const char* key) { return as_i64(member(object, key)); }

inline std::optional<bool> bool_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Sums wrap instead of overflowing: a total past the 64-bit range is no real count anyway.
inline int64_t add_wrapping(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace json_members
