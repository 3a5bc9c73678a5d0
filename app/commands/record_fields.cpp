/*
 * Reads single fields out of a JSON object into a caller's variables, returning a problem text, or
 * nullopt when all went well. An absent optional key counts as success and leaves the target
 * alone, so the value it held before serves as the default. The single-value readers write only
 * after their checks pass, and both integer widths share one range check.
 */
#include "app/commands/record_fields.h"

#include <limits>

#include "app/shell/command_args.h"

namespace record_fields {

namespace {

std::string out_of_range(const Json& v, std::string_view expected) {
  return "invalid value: integer `" + v.dump() + "`, expected " + std::string(expected);
}

std::optional<Problem> unsigned_in(const Json& v, uint64_t max, std::string_view name, uint64_t& out) {
  // A fraction or an exponent makes a floating point number: never an integer here.
  if (!v.is_number_integer()) return invalid_type(v, name);
  // The sign is tested before the conversion below, which would turn -1 into 18446744073709551615
  // and let it pass as a u64. Values stored as unsigned skip the int64_t read, where large ones
  // would come out negative.
  if (!v.is_number_unsigned() && v.get<int64_t>() < 0) return out_of_range(v, name);
  const uint64_t value = v.get<uint64_t>();
  if (value > max) return out_of_range(v, name);
  out = value;
  return std::nullopt;
}

}  // namespace

std::optional<Problem> need_object(const Json& value, std::string_view what) {
  if (value.is_object()) return std::nullopt;
  return invalid_type(value, what);
}

// The pointer refers into the object, so it is valid only while that object lives unchanged. A key
// whose value is null gives a pointer to that null, not nullptr.
const Json* find(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<Problem> missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// Picks by position in the list, not by severity: by the time it runs, every reader in the list
// has already run and may have written its target.
std::optional<Problem> first_problem(std::initializer_list<std::optional<Problem>> problems) {
  for (const auto& problem : problems)
    if (problem) return problem;
  return std::nullopt;
}

std::optional<Problem> need_array(const Json& value) {
  if (value.is_array()) return std::nullopt;
  return invalid_type(value, "a sequence");
}

std::optional<Problem> text(const Json& object, std::string_view key, std::string& out, bool required) {
  const Json* v = find(object, key);
  if (!v) return required ? missing(key) : std::nullopt;
  if (!v->is_string()) return invalid_type(*v, "a string");
  out = v->get<std::string>();
  return std::nullopt;
}

std::optional<Problem> text_or_null(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const Json* v = find(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return invalid_type(*v, "a string");
  out = v->get<std::string>();
  return std::nullopt;
}

std::optional<Problem> boolean(const Json& object, std::string_view key, bool& out) {
  const Json* v = find(object, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) return invalid_type(*v, "a boolean");
  out = v->get<bool>();
  return std::nullopt;
}

std::optional<Problem> u32(const Json& object, std::string_view key, uint32_t& out) {
  const Json* v = find(object, key);
  if (!v) return std::nullopt;
  uint64_t value = 0;
  // Checked at 64 bits and narrowed only afterwards: 4294967296 is refused here, where a bare cast
  // would make it 0.
  if (auto problem = unsigned_in(*v, std::numeric_limits<uint32_t>::max(), "u32", value)) return problem;
  out = static_cast<uint32_t>(value);
  return std::nullopt;
}

std::optional<Problem> u64(const Json& object, std::string_view key, uint64_t& out) {
  const Json* v = find(object, key);
  if (!v) return std::nullopt;
  return unsigned_in(*v, std::numeric_limits<uint64_t>::max(), "u64", out);
}

std::optional<Problem> number(const Json& object, std::string_view key, double& out) {
  const Json* v = find(object, key);
  if (!v) return std::nullopt;
  // Integers are accepted too, so 3 reads as 3.0; very large ones can lose precision in a double.
  if (!v->is_number()) return invalid_type(*v, "f64");
  out = v->get<double>();
  return std::nullopt;
}

std::optional<Problem> texts(const Json& object, std::string_view key, std::vector<std::string>& out) {
  const Json* v = find(object, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) return invalid_type(*v, "a sequence");
  // From here on the target changes even if the read fails: ["a", 1] reports the 1 but leaves "a"
  // in out, so a caller has to drop the list when there is a problem. An absent key has returned
  // before this and keeps the old items.
  out.clear();
  for (const Json& item : *v) {
    if (!item.is_string()) return invalid_type(item, "a string");
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

}  // namespace record_fields
