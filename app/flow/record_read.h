#pragma once
// Strict reading of the Flow records from JSON, shared by the file readers and the page command
// arguments. The error texts are the ones the pages receive ("missing field `from`").
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/foundation/json.h"

namespace flow_json {

using Error = std::unexpected<std::string>;

// "invalid type: string \"x\", expected a boolean"
std::string invalid_type(const Json& found, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> names);

// The object's member, or "missing field `{key}`"; the value must be an object.
std::expected<const Json*, std::string> need(const Json& object, std::string_view key);
// The value itself must be an object ("invalid type: ..., expected struct {what}").
std::expected<void, std::string> need_object(const Json& value, std::string_view what);

std::expected<std::string, std::string> text(const Json& value);
std::expected<bool, std::string> boolean(const Json& value);
// An integer written without fraction or exponent, within the type's range.
std::expected<int64_t, std::string> i64(const Json& value);
std::expected<uint64_t, std::string> u64(const Json& value);
std::expected<uint32_t, std::string> u32(const Json& value);
// Any JSON number.
std::expected<double, std::string> number(const Json& value);

}  // namespace flow_json
