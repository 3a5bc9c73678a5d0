#pragma once
// The applications a desktop menu offers, in place of the Windows Start Menu's shortcuts: the
// desktop entries (*.desktop) of the XDG application folders, and starting one of them.
// Stateless; any thread. Nothing here passes through a shell.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct DesktopApp {
  std::string name;             // the entry's Name, as a menu shows it (in the current language)
  std::filesystem::path path;   // the .desktop file
};

// The folders searched, in order: $XDG_DATA_HOME (else ~/.local/share), then each folder of
// $XDG_DATA_DIRS (else /usr/local/share and /usr/share), each joined with "applications".
std::vector<std::filesystem::path> application_folders();

// Every application entry of those folders and their subfolders, in walk order. An entry is a
// file named *.desktop (any case) whose [Desktop Entry] has Type=Application and a Name. Entries
// marked NoDisplay or Hidden are left out, and so are later entries with the same desktop id
// (the user's own folder comes first and overrides the system's). Unreadable folders and files are
// skipped.
std::vector<DesktopApp> list_desktop_apps();

// Starts the application of a desktop entry as its Exec line says, without waiting; the error is
// GLib's text.
std::expected<void, std::string> launch_desktop_app(const std::filesystem::path& entry);

}  // namespace platform
