/*
 * Checks JSON values against an exact type and returns either the value or an error text. need and
 * need_object check the shape of a record, and the readers after them take one value each without
 * converting from text, so "5" is refused as a number. The integer readers tell two failures
 * apart: a value of another type gives "invalid type", an integer out of range gives "invalid
 * value".
 */
#include "app/flow/record_read.h"

#include <limits>

namespace flow_json {

std::string invalid_type(const Json& found, std::string_view expected) {
  std::string what;
  switch (found.type()) {
    case Json::value_t::null: what = "null"; break;
    case Json::value_t::boolean: what = std::string("boolean `") + (found.get<bool>() ? "true" : "false") + "`"; break;
    // dump adds the quotes and the escapes itself, so no quotes are put around it here.
    case Json::value_t::string: what = "string " + found.dump(); break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: what = "integer `" + found.dump() + "`"; break;
    case Json::value_t::number_float: what = "floating point `" + found.dump() + "`"; break;
    case Json::value_t::array: what = "sequence"; break;
    case Json::value_t::object: what = "map"; break;
    default: what = "value"; break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> names) {
  std::string out = "unknown variant `" + std::string(found) + "`, expected one of ";
  bool first = true;
  for (std::string_view n : names) {
    if (!first) out += ", ";
    out += "`" + std::string(n) + "`";
    first = false;
  }
  return out;
}

std::expected<const Json*, std::string> need(const Json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end()) return Error("missing field `" + std::string(key) + "`");
  // The pointer leads into object, so it is good while object lives and the member stays in it. A
  // member that is null counts as present.
  return &*it;
}

std::expected<void, std::string> need_object(const Json& value, std::string_view what) {
  if (!value.is_object()) return Error(invalid_type(value, "struct " + std::string(what)));
  return {};
}

std::expected<std::string, std::string> text(const Json& value) {
  if (!value.is_string()) return Error(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> boolean(const Json& value) {
  if (!value.is_boolean()) return Error(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<int64_t, std::string> i64(const Json& value) {
  // The parser stores integers without a minus sign as unsigned, and is_number_integer is true for
  // both kinds, so the unsigned case comes first. 9223372036854775808 is refused here instead of
  // turning negative.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Error("invalid value: integer `" + value.dump() + "`, expected i64");
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return Error(invalid_type(value, "i64"));
}

std::expected<uint64_t, std::string> u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // Integers that get this far are stored as signed: -1 gives "invalid value", while 1.0 is a
  // float and gives "invalid type".
  if (value.is_number_integer()) return Error("invalid value: integer `" + value.dump() + "`, expected u64");
  return Error(invalid_type(value, "u64"));
}

std::expected<uint32_t, std::string> u32(const Json& value) {
  // 4294967295 passes; 4294967296 fails the range test and ends in the "invalid value" error
  // below.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
    return static_cast<uint32_t>(value.get<uint64_t>());
  if (value.is_number_integer()) return Error("invalid value: integer `" + value.dump() + "`, expected u32");
  return Error(invalid_type(value, "u32"));
}

std::expected<double, std::string> number(const Json& value) {
  if (!value.is_number()) return Error(invalid_type(value, "f64"));
  return value.get<double>();
}

}  // namespace flow_json
