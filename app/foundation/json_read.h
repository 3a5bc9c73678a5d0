#pragma once
// The one reader for JSON that comes from outside the process: hook lines, page command arguments,
// the product files and other programs' files. It accepts exactly what Json::parse accepts (strict
// RFC 8259, UTF-8 checked, an opening byte order mark skipped) and gives the same values, but it
//  - refuses arrays and objects nested deeper than kMaxJsonDepth (the writer and every walk over a
//    value recurse, so a hostile document must never reach them), and
//  - builds objects in linear time however many keys they hold (the order-keeping object looks up
//    every key on insert, which turns a line of 100,000 keys into seconds of work).
// Members keep the order they arrived in; a repeated key keeps its first place and its last value,
// as Json::parse does, unless the caller refuses repeats.
#include <expected>
#include <string>
#include <string_view>

#include "app/foundation/json.h"

inline constexpr int kMaxJsonDepth = 128;
inline constexpr std::string_view kJsonTooDeep = "nesting deeper than 128 levels";

struct JsonReadOptions {
  // A repeated key anywhere fails the read with "duplicate member \"<key>\"".
  bool refuse_duplicates = false;
};

// The value, or the reason it cannot be read: "parse error at line L, column C (byte B): <why>",
// kJsonTooDeep or the duplicate member.
std::expected<Json, std::string> read_json(std::string_view text, JsonReadOptions options = {});

// read_json's value, or a discarded value (is_discarded()) on any failure, like Json::parse with
// exceptions off.
Json read_json_or_discarded(std::string_view text);
