#pragma once
// Start at login. On Windows a program is started at login by a value under HKCU's
// Software\Microsoft\Windows\CurrentVersion\Run, switched off or on by the value of the same name
// under Explorer\StartupApproved\Run. On Linux both are one XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<id>.desktop (~/.config/autostart when the variable is unset), whose
// Exec line runs the program with "--autostart"; the entry is off when it says Hidden=true or
// X-GNOME-Autostart-enabled=false. Removing the file removes both values at once.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Where the entry of that id lives.
std::filesystem::path autostart_file(std::string_view id);

// True when the entry exists and is not switched off; false when there is none. An entry that
// cannot be read is an error.
std::expected<bool, std::string> autostart_enabled(std::string_view id);

// Writes the entry (whole, through a temporary sibling) so that the desktop starts
// `program --autostart` at login under the shown name; creates the autostart folder when needed.
std::expected<void, std::string> enable_autostart(std::string_view id, std::string_view name,
                                                  const std::filesystem::path& program);

// Removes the entry: true when it was removed, false when there was none. The error text ends with
// the system error code, "(os error N)".
std::expected<bool, std::string> remove_autostart(std::string_view id);

// The running program's own path (/proc/self/exe).
std::expected<std::filesystem::path, std::string> running_program();

// One argument of an Exec line, quoted as freedesktop.org desktop entries ask (double quotes;
// backslash before ", `, $ and \; "%" doubled) and escaped for a string value of the file.
std::string desktop_exec_argument(std::string_view arg);

}  // namespace platform
