/*
 * Turns what a page sent into checked argument values and words the errors it gets when that
 * fails. read_page_args parses the whole text and refuses repeated keys, read_arg then picks one
 * key and holds it against its declared type, and CommandArgs hands out the stored values. The
 * getters convert without checking again, so a value has to pass read_arg with the matching type
 * before it is set.
 */
#include "app/shell/command_args.h"

#include "app/foundation/json_read.h"

#include <limits>
#include <set>
#include <stdexcept>

namespace {
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}
}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return cat({"invalid args `", key, "` for command `", command, "`: ", reason});
}

namespace {

// Walks a document for the first key that one object holds twice, and the top-level key it lies
// under. Our reader keeps the last of repeated keys, so the repeat can only be seen here.
class RepeatFinder : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::pair<std::string, std::string>> found;  // (top-level key, repeated key)

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // One set of names per open object, innermost last, so the same key in nested or sibling
    // objects is no repeat.
    objects_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    // At depth one the key is an argument name, remembered so that a repeat deeper down can be
    // reported under it. {"a":{"b":1,"b":2}} gives ("a", "b"), while {"a":1,"a":2} gives ("a",
    // "a").
    if (objects_.size() == 1) top_ = name;
    if (!objects_.back().insert(name).second) {
      found.emplace(objects_.size() == 1 ? name : top_, name);
      return false;  // the first repeat is enough
    }
    return true;
  }
  bool end_object() override {
    objects_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::set<std::string, std::less<>>> objects_;
  std::string top_;
};

}  // namespace

std::expected<Json, std::string> read_page_args(std::string_view command, std::string_view text) {
  Json value = read_json_or_discarded(text);
  if (value.is_discarded()) return Json(nullptr);
  // A bare string, number, boolean or null holds no keys, so the second parse is skipped.
  if (!value.is_structured()) return value;
  RepeatFinder finder;
  (void)Json::sax_parse(text, &finder);
  if (finder.found)
    return std::unexpected(invalid_args(finder.found->first, command, "duplicate field `" + finder.found->second + "`"));
  return value;
}

std::string state_not_managed(std::string_view field, std::string_view command) {
  return cat({"state not managed for field `", field, "` on command `", command,
              "`. You must call `.manage()` before using this command"});
}

std::string missing_key(std::string_view command, std::string_view key) {
  return cat({"command ", command, " missing required key ", key});
}

namespace {

// Numbers and strings go through dump, so a string appears quoted and escaped as in JSON.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return cat({"integer `", v.dump(), "`"});
    case Json::value_t::number_float: return cat({"floating point `", v.dump(), "`"});
    case Json::value_t::string: return cat({"string ", v.dump()});
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "a value";
  }
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return cat({"invalid value: ", describe(found), ", expected ", expected});
}

// The reason a value does not fit its type, or "" when it fits.
std::string misfit(const Json& v, ArgType type) {
  switch (type) {
    case ArgType::text:
    case ArgType::optional_text: return v.is_string() ? "" : invalid_type(v, "a string");
    case ArgType::boolean:
    case ArgType::optional_boolean: return v.is_boolean() ? "" : invalid_type(v, "a boolean");
    case ArgType::number: return v.is_number() ? "" : invalid_type(v, "f64");
    case ArgType::u16:
    case ArgType::u64: {
      // Both widths share one branch. A float is refused by type even when it is whole: 3.0 gives
      // "invalid type: floating point `3.0`, expected u16".
      const std::string_view name = type == ArgType::u16 ? "u16" : "u64";
      // A parsed non-negative integer is unsigned; one built in code may be signed.
      if (!v.is_number_integer()) return invalid_type(v, name);
      // The sign has to be tested before the unsigned read below, where -1 would turn into
      // 18446744073709551615 and pass as a u64.
      if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return invalid_value(v, name);
      return type == ArgType::u16 && v.get<std::uint64_t>() > 65535 ? invalid_value(v, name) : "";
    }
    case ArgType::i64:
      // Unsigned values come first because is_number_integer is true for them too, and they can
      // exceed the range: 9223372036854775807 fits, 9223372036854775808 does not. A signed value
      // fits by its type.
      if (v.is_number_unsigned())
        return v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? invalid_value(v, "i64")
                   : "";
      return v.is_number_integer() ? "" : invalid_type(v, "i64");
    case ArgType::texts:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      // An empty array passes. The first item that is no string gives the reason, which describes
      // that item and not the array.
      for (const auto& item : v)
        if (!item.is_string()) return invalid_type(item, "a string");
      return "";
    case ArgType::record_list: return v.is_array() ? "" : invalid_type(v, "a sequence");
    // Any value fits, null included, so a required json or record argument may be present as null.
    case ArgType::json:
    case ArgType::optional_json:
    case ArgType::record:
    case ArgType::optional_record: return "";
  }
  return "";
}

bool absent_allowed(ArgType type) {
  return type == ArgType::optional_text || type == ArgType::optional_boolean || type == ArgType::optional_json ||
         type == ArgType::optional_record;
}

}  // namespace

std::string invalid_type(const Json& found, std::string_view expected) {
  return cat({"invalid type: ", describe(found), ", expected ", expected});
}

std::expected<Json, std::string> read_arg(std::string_view command, const ParamSpec& param,
                                          const CommandPayload& payload) {
  const std::string_view key = param.name;
  if (key.empty())
    return std::unexpected(invalid_args(
        key, command, cat({"command ", command, " has an argument with no name with a non-optional value"})));
  // Raw bytes carry no keys, so even an optional argument is refused here, before absence is
  // considered. Past this test the payload holds Json, as the std::get below requires.
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload))
    return std::unexpected(invalid_args(
        key, command,
        cat({"command ", command, " expected a value for key ", key, " but the IPC call used a bytes payload"})));
  const Json& object = std::get<Json>(payload);
  const Json* member = nullptr;
  // A payload that is no object, such as the null that read_page_args gives for unreadable text,
  // leaves member unset and is handled like an object without the key.
  if (object.is_object()) {
    const auto it = object.find(key);
    if (it != object.end()) member = &*it;
  }
  if (member == nullptr) {
    if (absent_allowed(param.type)) return Json(nullptr);
    return std::unexpected(invalid_args(key, command, missing_key(command, key)));
  }
  // Optional texts and booleans read null as absent; records marked "or null" accept null.
  if (member->is_null() && absent_allowed(param.type)) return Json(nullptr);
  if (std::string reason = misfit(*member, param.type); !reason.empty())
    return std::unexpected(invalid_args(key, command, reason));
  return *member;
}

// A key that was never set throws instead of reading as null. An absent optional argument
// therefore has to be set with the null from read_arg for its getter to return nullopt.
const Json& CommandArgs::at(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) throw std::logic_error("command argument not declared: " + std::string(key));
  return it->second;
}

// The reference points into the stored value and ends when that key is set again or this object is
// destroyed.
const std::string& CommandArgs::text(std::string_view key) const { return at(key).get_ref<const std::string&>(); }

std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
  const Json& v = at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

bool CommandArgs::boolean(std::string_view key) const { return at(key).get<bool>(); }

std::optional<bool> CommandArgs::optional_boolean(std::string_view key) const {
  const Json& v = at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}

// Integers convert too; beyond 2^53 the double may round them.
double CommandArgs::number(std::string_view key) const { return at(key).get<double>(); }
std::uint16_t CommandArgs::u16(std::string_view key) const {
  // The cast loses nothing for a value read as u16, since misfit stops at 65535.
  return static_cast<std::uint16_t>(at(key).get<std::uint64_t>());
}
std::uint64_t CommandArgs::u64(std::string_view key) const { return at(key).get<std::uint64_t>(); }
std::int64_t CommandArgs::i64(std::string_view key) const { return at(key).get<std::int64_t>(); }
std::vector<std::string> CommandArgs::texts(std::string_view key) const {
  return at(key).get<std::vector<std::string>>();
}
const Json& CommandArgs::value(std::string_view key) const { return at(key); }
