#pragma once
// The text limits every record published to the phones goes through, and the fingerprint that
// names a pending approval or question on the wire instead of its request id. Characters are
// Unicode scalar values (texts are UTF-8), white space is Unicode White_Space, and the control
// characters removed are U+0000 to U+001F and U+007F to U+009F. Pure functions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The first n characters of the text (all of it when shorter); nothing appended, nothing trimmed.
std::string cut_chars(std::string_view text, std::size_t n);
// The text without control characters, cut to n characters, then trimmed: may end up empty.
std::string clean_text(std::string_view text, std::size_t n);
// The last component of a project name or folder path (either slash), without control
// characters, trimmed, cut to 64 characters; none when that leaves "", "." or "..".
std::optional<std::string> project_label(std::string_view text);
// Lower-case hex SHA-256 of a␟b␟c␟d␟e (␟ being the byte 0x1F).
std::string record_fingerprint(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                               std::string_view e);

// Helpers the publishing code shares.
std::size_t char_count(std::string_view text);
bool is_blank(std::string_view text);
std::string trim_unicode(std::string_view text);
std::string strip_controls(std::string_view text);
// The part after the last "/" or "\" once those at the end are removed.
std::string_view last_path_part(std::string_view text);
