#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"

namespace platform {

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
  // O_NONBLOCK: the open of a FIFO returns at once instead of waiting for a writer; on a regular
  // file it changes nothing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return std::unexpected(ReadFailure{err == ENOENT ? ReadFault::missing : ReadFault::failed, std::strerror(err)});
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadFailure{ReadFault::failed, std::strerror(errno)});
  // A folder says so; a FIFO, a device or a socket is no file to read.
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadFailure{ReadFault::not_a_file, std::strerror(EISDIR)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadFault::not_a_file, std::string(kNotAUsableFile)});
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<uintmax_t>(st.st_size) > max_bytes) return std::unexpected(ReadFailure{ReadFault::too_large, too_large});
  // A file that grows while it is read is still held to the limit.
  auto bytes = read_to_end(fd.get(), max_bytes);
  if (!bytes) return std::unexpected(ReadFailure{ReadFault::failed, bytes.error()});
  if (bytes->size() > max_bytes) return std::unexpected(ReadFailure{ReadFault::too_large, too_large});
  return std::move(*bytes);
}

}  // namespace platform
