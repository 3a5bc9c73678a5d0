#pragma once
// Small shell lookups shared by several features: finding a program on the search path and the
// signed-in user's display name. Stateless; callable from any thread.
#include <optional>
#include <string>

namespace platform {

// The full path of the first executable file for `name` (no extension, e.g. "code") in the folders
// of PATH, in order (split at ":"; an empty entry is the current folder). In each folder the name
// itself is tried first, then, only when PATHEXT is set, the name followed by each of its non-empty
// ";"-separated extensions in lower case. A candidate counts when it is a file (links followed) with
// the executable bit. nullopt when PATH is unset or nothing matches.
std::optional<std::string> find_on_path(const std::string& name);

// The user's full name from the GECOS field of the passwd entry (the part before the first ","),
// as read; nullopt when there is no entry or the name is blank. Never falls back to the login name.
std::optional<std::string> user_display_name();

}  // namespace platform
