#pragma once
// Reading a page command's arguments by key. The texts here are the ones the pages receive; they
// are never translated.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/shell/command_table.h"
#include "app/foundation/json.h"

// What a page sent as arguments: a JSON value (an object of camelCase keys) or raw bytes.
using CommandPayload = std::variant<Json, std::vector<std::uint8_t>>;

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "state not managed for field `{field}` on command `{command}`. You must call `.manage()` ..."
std::string state_not_managed(std::string_view field, std::string_view command);
// "command {} missing required key {}"
std::string missing_key(std::string_view command, std::string_view key);
// The JSON reader's description of a value that does not fit ("invalid type: string \"x\", expected a boolean").
std::string invalid_type(const Json& found, std::string_view expected);

// The arguments of a page call from the JSON text the page sent: its value, null when the text is no
// readable JSON (the arguments then read as missing). A key given twice in any object of it refuses
// the call: the error text the page receives, "invalid args `{arg}` for command `{command}`:
// duplicate field `{name}`", {arg} being the argument it lies in (the name itself when the
// argument is the repeated key).
std::expected<Json, std::string> read_page_args(std::string_view command, std::string_view text);

// Reads one argument of a command from the payload: the value, already checked against its type
// (absent optional values come back as null), or the full error text the page receives.
std::expected<Json, std::string> read_arg(std::string_view command, const ParamSpec& param,
                                          const CommandPayload& payload);

// The decoded arguments of one call. Every getter names a key that the command table declares
// with the matching type; the value was checked when it was read.
class CommandArgs {
 public:
  void set(std::string_view key, Json value) { values_[std::string(key)] = std::move(value); }

  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  double number(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  // JSON values and records, as sent (null when an optional one is absent).
  const Json& value(std::string_view key) const;

 private:
  const Json& at(std::string_view key) const;
  std::map<std::string, Json, std::less<>> values_;
};
