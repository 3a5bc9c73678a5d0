/*
 * Renames a path in one kernel step that fails with EEXIST instead of replacing an existing
 * target.
 */
#include "platform/rename.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace platform {

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return {errno, std::generic_category()};
}

}  // namespace platform
