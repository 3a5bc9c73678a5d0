#pragma once
// Reading the fields of a record argument (the per-command record readers of the dispatcher), with
// the command layer's wording for what does not fit ("missing field `requestId`", "invalid type:
// string \"x\", expected u32"). Keys a record does not know are ignored.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"

namespace record_fields {

using Problem = std::string;

// The object itself, or why it is not one (`what` names the record: "struct SessionIn").
std::optional<Problem> need_object(const Json& value, std::string_view what);
// nullptr when the key is absent.
const Json* find(const Json& object, std::string_view key);
std::optional<Problem> missing(std::string_view key);

// Each reads `key` into `out` when present (absent keeps `out`); the problem otherwise.
std::optional<Problem> text(const Json& object, std::string_view key, std::string& out, bool required);
// A text or null (null and absent both leave `out` empty).
std::optional<Problem> text_or_null(const Json& object, std::string_view key, std::optional<std::string>& out);
std::optional<Problem> boolean(const Json& object, std::string_view key, bool& out);
std::optional<Problem> u32(const Json& object, std::string_view key, uint32_t& out);
std::optional<Problem> u64(const Json& object, std::string_view key, uint64_t& out);
// Any JSON number, read as a 64-bit float.
std::optional<Problem> number(const Json& object, std::string_view key, double& out);
std::optional<Problem> texts(const Json& object, std::string_view key, std::vector<std::string>& out);

// The first problem of several field reads, in the record's order.
std::optional<Problem> first_problem(std::initializer_list<std::optional<Problem>> problems);

// The array itself, or why it is not one.
std::optional<Problem> need_array(const Json& value);

// Every element of an array, each read by `read_one` (a Json -> std::expected<T, Problem>).
template <class T, class ReadOne>
std::expected<std::vector<T>, Problem> each(const Json& array, ReadOne read_one) {
  if (auto problem = need_array(array)) return std::unexpected(*problem);
  std::vector<T> out;
  for (const Json& item : array) {
    auto one = read_one(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// The array at `key` read by `each`; absent gives an empty list unless `required`.
template <class T, class ReadOne>
std::expected<std::vector<T>, Problem> list(const Json& object, std::string_view key, bool required, ReadOne read_one) {
  const Json* found = find(object, key);
  if (!found) {
    if (required) return std::unexpected(*missing(key));
    return std::vector<T>{};
  }
  return each<T>(*found, read_one);
}

}  // namespace record_fields
