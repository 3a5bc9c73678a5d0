#include "platform/save_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace fs = std::filesystem;

std::expected<SaveTemp, std::string> create_save_temp(const fs::path& target, mode_t mode) {
  const std::string stem = target.filename().string() + std::string(kSaveTempMarker) + std::to_string(::getpid()) + "-";
  const fs::path folder = target.parent_path();
  for (unsigned n = 0; n < 10'000; ++n) {
    const fs::path path = folder / (stem + std::to_string(n));
    // O_EXCL with O_CREAT fails on any existing name, a dangling link included; O_NOFOLLOW says so
    // once more for readers of this line.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      const int err = errno;
      struct stat st{};
      // A file or a link there (a save of another thread, a leftover, or something planted) is
      // stepped over; a folder there is in the way of every save and is reported.
      if (err == EEXIST && !(::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) continue;
      return std::unexpected("can't create " + path.string() + ": " + std::strerror(err == EEXIST ? EISDIR : err));
    }
    return SaveTemp{std::move(fd), path};
  }
  return std::unexpected("no free temporary name beside " + target.string());
}

std::expected<void, std::string> sync_folder(const fs::path& folder) {
  const fs::path at = folder.empty() ? fs::path(".") : folder;
  UniqueFd fd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected("can't flush " + at.string() + ": " + std::strerror(errno));
  return {};
}

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view bytes, mode_t mode,
                                              Durability durability) {
  const bool sync = durability == Durability::on_disk;
  auto temp = create_save_temp(target, mode);
  if (!temp) return std::unexpected(temp.error());
  auto give_up = [&](std::string error) -> std::expected<void, std::string> {
    ::unlink(temp->path.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(temp->fd.get(), bytes); !written)
    return give_up("can't write " + temp->path.string() + ": " + written.error());
  if (sync && ::fsync(temp->fd.get()) != 0) return give_up("can't write " + temp->path.string() + ": " + std::strerror(errno));
  if (::close(temp->fd.release()) != 0) return give_up("can't write " + temp->path.string() + ": " + std::strerror(errno));
  if (::rename(temp->path.c_str(), target.c_str()) != 0)
    return give_up("can't replace " + target.string() + ": " + std::strerror(errno));
  // Until the folder is flushed the rename may be lost in a crash, and with it the new file.
  if (sync) return sync_folder(target.parent_path());
  return {};
}

std::error_code make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path() && folder.parent_path() != folder) fs::create_directories(folder.parent_path(), ec);
  if (ec) return ec;
  if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (st.st_uid == ::getuid() && (st.st_mode & 07777) != kPrivateFolderMode) (void)::chmod(folder.c_str(), kPrivateFolderMode);
  return {};
}

}  // namespace platform
