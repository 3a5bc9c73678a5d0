#pragma once
// URLs as a browser reads them, for checks on where an address leads.
#include <optional>
#include <string>
#include <string_view>

// A parsed absolute URL, normalised as a browser reads it: lower-case scheme and host, the
// scheme's default port filled in, the path with "." and ".." segments (also percent-encoded
// ones) resolved. An IPv6 host keeps its brackets ("[::1]"), as a browser's hostname does.
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<int> port;  // explicit, else the scheme's default when it has one
  std::string path;
  std::optional<std::string> user;      // as written (percent-encoding kept); absent when empty
  std::optional<std::string> password;  // the same
  std::optional<std::string> query;     // without the "?"; absent when there is none
};
std::optional<ParsedUrl> parse_url(std::string_view text);

// Whether candidate lies under base: base is http or https, same scheme, host and port, and the
// candidate's path is base's path (trailing "/" removed) or below it.
bool url_within_base(const ParsedUrl& base, const ParsedUrl& candidate);
// The same for texts; false when either does not parse.
bool url_within_base(std::string_view base, std::string_view candidate);

// Whether both addresses have the same scheme, host and port (the default port filled in).
bool same_origin(const ParsedUrl& a, const ParsedUrl& b);

// The absolute address a reference (a Location header, say) points to when read against base;
// nullopt when either cannot be read.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// The text as a value of a query pair (application/x-www-form-urlencoded): A-Z a-z 0-9 and "*-._"
// kept, space as "+", every other byte as %XX.
std::string form_encode(std::string_view text);
// The text as path text: unreserved characters and the sub-delimiters, ":" and "@" kept, "/" kept
// only when keep_slash; every other byte ("?", "#", "%", space, non-ASCII) as %XX, so that a value
// put into a path can neither end the path nor start a query or fragment.
std::string percent_encode_path(std::string_view text, bool keep_slash);
