#pragma once
// Renaming that never replaces. Windows' MoveFile fails when the target exists; POSIX rename()
// silently replaces a file (or an empty folder) there. This gives the Windows behaviour.
#include <filesystem>
#include <system_error>

namespace platform {

// Renames `from` to `to` on the same file system; fails with EEXIST when anything exists at `to`,
// with EXDEV across file systems.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
