#pragma once
// Environment and the base folders that Windows gave through %APPDATA%, %LOCALAPPDATA%,
// %USERPROFILE% and the temp folder. Both programs resolve them the same way:
// the Windows variable when it is set and not empty (tests set them), else the Linux equivalent.
#include <optional>
#include <string>

namespace platform {

// Value of an environment variable; unset and empty both give nullopt.
std::optional<std::string> env_var(const char* name);
// Value of an environment variable when it exists, empty or not.
std::optional<std::string> env_var_raw(const char* name);

// APPDATA, else $XDG_CONFIG_HOME, else ~/.config. nullopt when nothing is known.
std::optional<std::string> roaming_base_dir();
// LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::string> local_base_dir();
// USERPROFILE, else HOME, else the passwd entry's home folder.
std::optional<std::string> home_base_dir();
// TMPDIR, else /tmp.
std::string temp_dir();

// Windows executables carry ".exe"; Linux ones carry nothing.
inline constexpr const char* kExeSuffix = "";

}  // namespace platform
