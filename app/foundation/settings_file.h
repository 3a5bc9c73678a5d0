#pragma once
// settings.json in the roaming product folder: the start-up load, the save, and the copies kept of
// a file that could not be used. An unreadable or unusable file is never silently overwritten:
// either a stamped copy of it is kept first, or the save is refused.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/settings.h"

// data_dir() / "settings.json".
std::filesystem::path settings_path();

// Reads settings.json once at start-up. Never fails and never writes settings.json:
// missing, empty or blank file -> defaults, silently; unreadable -> defaults, path marked never
// loaded; not JSON, not an object, or JSON the program cannot take as it stands (over 8 MiB, nested
// deeper than 128 levels, over 4,096 members, a record that fails even member by member) -> a
// "corrupt" copy is kept (or, when that fails, the path is marked) and the defaults are used; an
// object with unfit members -> each unfit member keeps its default (one log line per member), the
// others are used.
Settings load_settings_file();

// What the load makes of the file's bytes (a leading byte-order mark is skipped): the record, or
// nothing when the file cannot be used as it stands and is to be set aside. Logs unfit members.
std::optional<Settings> settings_from_bytes(std::string_view bytes);

// Writes the record to settings.json as pretty JSON through settings.json.bravik-<pid>, flushed
// and moved over the old file in one step (no temporary file is left behind, the old file stays
// whole when anything fails). When the path is marked never loaded, the file is first read again
// and kept as an "unread" copy; while it still cannot be read the save is refused and the file is
// left untouched. Saves are serialised: two never run at the same time.
std::expected<void, std::string> save_settings_file(const Settings& settings);

// The same save for writers of the live record, which count its changes: a record whose revision
// is older than the one last written is not written (the newer record on disk already holds its
// change) and counts as success. So an older record never replaces a newer one, whatever order the
// saving threads arrive in.
std::expected<void, std::string> save_settings_revision(const Settings& settings, uint64_t revision);

// Keeps bytes beside the file at path as "<name>.<tag>-YYYYMMDD-HHMMSS" (local time), with "-1" to
// "-99" when that name is taken; an earlier copy with identical bytes is reused instead.
// Returns the copy's path. Error "too many copies named {}" when all 100 names are taken.
std::expected<std::filesystem::path, std::string> keep_file_copy(const std::filesystem::path& path,
                                                                  std::string_view tag, std::string_view bytes);

// Moves the file at path (of any kind: a FIFO or a link too) aside as "<name>.<tag>-YYYYMMDD-HHMMSS",
// with "-1" to "-99" when that name is taken, never over anything. Returns the new path.
std::expected<std::filesystem::path, std::string> set_file_aside(const std::filesystem::path& path,
                                                                  std::string_view tag);

// Adds path to the process-wide never-loaded list (once).
void mark_never_loaded(const std::filesystem::path& path);
