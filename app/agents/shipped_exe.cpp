#include "app/agents/shipped_exe.h"

#include "app/foundation/log.h"
#include "app/foundation/util.h"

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

}  // namespace

ExeFileOps real_exe_file_ops() {
  ExeFileOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  ops.copy = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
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

  fs::path temp = target;
  temp.replace_extension("new");
  std::expected<void, std::string> result;
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (!ec) ec = ops.copy(source, temp);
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
