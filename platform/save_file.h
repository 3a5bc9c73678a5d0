#pragma once
// Saving a file whole so that a reader sees the old bytes or the new ones, never a mixture, and so
// that nothing placed in the folder beforehand can redirect the write. The bytes go to a new file
// beside the target, created exclusively (an existing file or a symbolic link of that name is never
// opened, so a link planted there cannot send the bytes elsewhere), then one rename puts it in
// place (a link at the target itself is replaced, not written through).
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace platform {

// Files holding the user's recordings and texts, and the folders that hold them: the user's alone.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// The marker of the temporary names: "<name>.bravik-<pid>-<n>". A start removes those whose
// process is gone and that are old enough (see remove_save_leftovers).
inline constexpr std::string_view kSaveTempMarker = ".bravik-";

struct SaveTemp {
  UniqueFd fd;  // write-only
  std::filesystem::path path;
};

// A new empty file beside `target` named "<target name>.bravik-<pid>-<n>", with the first n whose
// name is free, created with `mode` (which the umask narrows, as for any new file). A name held by
// a file or a link is stepped over; one held by a folder fails the save.
std::expected<SaveTemp, std::string> create_save_temp(const std::filesystem::path& target, mode_t mode);

// How far a save goes before it counts as done.
enum class Durability {
  cached,   // in the page cache: a crash of the machine may lose it (files that are made again)
  on_disk,  // the file's bytes flushed before the rename, and the folder after it: the user's work
};

// Writes `bytes` to a new temporary file beside `target` and renames it over `target`, flushed as
// `durability` says. On any failure the temporary file is removed and the target is as it was
// (a failed flush of the folder after the rename is reported, though the new file is in place).
// The error is the errno text with the path concerned.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                              mode_t mode, Durability durability);

// Flushes the folder's entries (a rename or a new name in it) to the disk.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

// Creates `folder` (and its missing parents, with the usual modes) and makes `folder` itself
// kPrivateFolderMode when it belongs to this user; an existing wider folder of ours is narrowed.
std::error_code make_private_folder(const std::filesystem::path& folder);

}  // namespace platform
