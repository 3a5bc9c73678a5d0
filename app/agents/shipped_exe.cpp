#include "app/agents/shipped_exe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/foundation/log.h"
#include "app/foundation/util.h"
#include "platform/process.h"
#include "platform/save_file.h"

namespace fs = std::filesystem;

namespace {

bool is_in_use_or_denied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::text_file_busy || ec == std::errc::device_or_resource_busy;
}

// Old copies moved aside by earlier calls; one still running on Windows stayed until next time.
// (Linux lets a running program's file be deleted, so here they go at once.)
void remove_old_copies(const fs::path& target) {
  if (!target.has_parent_path() || !target.has_filename()) return;
  const fs::path dir = target.parent_path();
  const std::string prefix = target.filename().string() + ".old-";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      app_log("could not look for old copies in " + dir.string() + ": " + ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code rm;
    if (!fs::remove(it->path(), rm) && rm && !is_in_use_or_denied(rm))
      app_log("could not delete " + it->path().string() + ": " + rm.message());
  }
  if (ec) app_log("could not look for old copies in " + dir.string() + ": " + ec.message());
}

bool up_to_date(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const auto source_size = fs::file_size(source, ec);
  if (ec) return false;
  const auto target_size = fs::file_size(target, ec);
  if (ec) return false;
  const auto source_time = fs::last_write_time(source, ec);
  if (ec) return false;
  const auto target_time = fs::last_write_time(target, ec);
  if (ec) return false;
  return source_size == target_size && source_time == target_time;
}

// A read-only copy could not be replaced or moved later (on Windows); keep the owner's write bit.
std::error_code clear_read_only(const fs::path& p) {
  std::error_code ec;
  const auto perms = fs::status(p, ec).permissions();
  if (ec) return ec;
  if ((perms & fs::perms::owner_write) == fs::perms::none)
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec);
  return ec;
}

std::error_code os_error() { return {errno, std::generic_category()}; }

// The bytes and permission bits of `from` into `to`, replacing what it held; a link at `to` is
// refused, never written through.
std::error_code copy_bytes(const fs::path& from, const fs::path& to) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return os_error();
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return os_error();
  char buffer[1 << 16];
  for (;;) {
    auto got = platform::read_some(in.get(), buffer, sizeof buffer);
    if (!got) return std::make_error_code(std::errc::io_error);
    if (*got == 0) break;
    if (!platform::write_all(out.get(), std::string_view(buffer, *got))) return std::make_error_code(std::errc::io_error);
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return os_error();
  if (::close(out.release()) != 0) return os_error();
  return {};
}

}  // namespace

ExeFileOps real_exe_file_ops() {
  ExeFileOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  ops.copy = [](const fs::path& from, const fs::path& to) {
    std::error_code ec = copy_bytes(from, to);
    if (ec) return ec;
    // The kept last-write time is what tells an unchanged version at the next start.
    const auto when = fs::last_write_time(from, ec);
    if (!ec) fs::last_write_time(to, when, ec);
    return ec;
  };
  return ops;
}

std::expected<void, std::string> install_shipped_exe(const fs::path& source, const fs::path& target,
                                                     const ExeFileOps& ops) {
  remove_old_copies(target);
  if (up_to_date(source, target)) return {};

  std::expected<void, std::string> result;
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // A new name of its own beside the target, created exclusively: nothing placed there beforehand
  // (a link at a fixed name) receives the copy.
  auto created = platform::create_save_temp(target, 0700);
  if (!created) return std::unexpected(created.error());
  const fs::path temp = created->path;
  created->fd.reset();
  ec = ops.copy(source, temp);
  if (!ec) ec = clear_read_only(temp);
  if (ec) {
    result = std::unexpected(ec.message());
  } else if (const std::error_code e1 = ops.rename(temp, target)) {
    const fs::path aside = target.string() + ".old-" + std::to_string(now_millis());
    if (const std::error_code e2 = ops.rename(target, aside)) {
      result = std::unexpected(e1.message() + "; moving the running copy aside failed too: " + e2.message());
    } else if (const std::error_code e3 = ops.rename(temp, target); !e3) {
      app_log(target.string() + " was running and moved aside to " + aside.string() + " (" + e1.message() + ")");
    } else if (const std::error_code e4 = ops.rename(aside, target); !e4) {
      result = std::unexpected(e3.message());
    } else if (const std::error_code e5 = ops.copy(source, target); !e5) {
      app_log(target.string() + " moved aside to " + aside.string() + " (" + e1.message() + ") and copied in place (" +
              e3.message() + ")");
    } else {
      std::string text = e3.message() + "; the old copy could not go back from " + aside.string() + " (" +
                         e4.message() + "), nor a new one be copied (" + e5.message() + ")";
      // Leaving no program at the target would break every hook until the next start (which would
      // also delete the aside copy): put a copy of the old one back instead.
      if (const std::error_code e6 = ops.copy(aside, target))
        text += "; copying the old copy back failed as well (" + e6.message() + ")";
      else
        text += "; the old copy was copied back in place";
      result = std::unexpected(text);
    }
  }
  std::error_code ignored;
  fs::remove(temp, ignored);
  return result;
}
