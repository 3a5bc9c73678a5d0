#pragma once
// Small text and JSON helpers of the hook program: UTF-8 cutting and checking, lossy decoding,
// Unicode white-space trimming and a JSON reader that refuses pathological nesting.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hook {

// The hook line's JSON: members sorted by key (ascending byte order) at every level.
using Json = nlohmann::json;

// "…" (U+2026) appended to every cut text.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// A text of at most n bytes stays as it is; a longer one is cut at the last UTF-8 character
// boundary not beyond n bytes and gets "…" appended (so it ends up at most n + 3 bytes long).
std::string cut_text(std::string_view text, std::size_t n);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Trims Unicode White_Space characters at both ends of a valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// Number of Unicode scalar values in a valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// Compact JSON with sorted members, as every line and answer of the hook program is written.
std::string write_compact(const Json& value);

// Parses JSON text. Nothing when the text is not JSON, or when arrays and objects nest deeper than
// kMaxJsonDepth: the writer and the text walks recurse, and an agent must never see the program
// crash on a hostile input.
inline constexpr int kMaxJsonDepth = 128;
std::optional<Json> parse_json(std::string_view text);

// Like parse_json, with the reader's own description of the problem on failure.
struct JsonParse {
  std::optional<Json> value;
  std::string error;
};
JsonParse parse_json_explained(std::string_view text);

}  // namespace hook
