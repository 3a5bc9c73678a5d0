#pragma once
// Reading one of the program's own files whole, the way a file in a folder the user (or anything
// running as the user) can write must be read: never waiting on the open (a FIFO put in its place
// would hold the caller for good), only a regular file (a device such as /dev/zero reached through
// a link would be read without end), and never more than the caller's limit for that kind of file.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The text for a file of the right name that is not a regular file (a FIFO, a device or a socket;
// a folder is "Is a directory").
inline constexpr std::string_view kNotAUsableFile = "not a usable file";

enum class ReadFault {
  missing,     // no file of that name (or a folder on the way is missing)
  not_a_file,  // not a regular file: kNotAUsableFile (a folder: the EISDIR text)
  too_large,   // more than the limit, as stated or as read
  failed,      // the open or a read failed otherwise
};

struct ReadFailure {
  ReadFault fault = ReadFault::failed;
  std::string error;  // the errno text, kNotAUsableFile, or "larger than <n> bytes"
};

// The whole file (links followed), at most `max_bytes` bytes of it.
std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, size_t max_bytes);

}  // namespace platform
