#include "app/foundation/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <mutex>
#include <vector>

#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/util.h"
#include "platform/process.h"
#include "platform/read_file.h"
#include "platform/rename.h"
#include "platform/save_file.h"

namespace fs = std::filesystem;

namespace {

// settings.json is a few kilobytes; a file far beyond that is not ours to load.
constexpr size_t kMaxSettingsBytes = 8 * 1024 * 1024;
// The record has about a hundred fields; the member-by-member rescue below copies the object per
// member, which a file of countless unknown members would turn into hours.
constexpr size_t kMaxSettingsMembers = 4096;

std::string os_error(int err) { return std::strerror(err); }

// A FIFO, a device or a file past the limit is refused like one that cannot be read.
std::expected<std::string, platform::ReadFailure> read_all(const fs::path& path, size_t max_bytes) {
  return platform::read_regular_file(path, max_bytes);
}

bool missing(const platform::ReadFailure& failure) { return failure.fault == platform::ReadFault::missing; }

// Writes everything and flushes it to the disk.
std::expected<void, std::string> write_and_sync(int fd, std::string_view bytes, const fs::path& path) {
  if (auto written = platform::write_all(fd, bytes); !written)
    return std::unexpected("can't write " + path.string() + ": " + written.error());
  if (::fsync(fd) != 0) return std::unexpected("can't flush " + path.string() + ": " + os_error(errno));
  return {};
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r") == std::string_view::npos; }

// The never-loaded list. Lock order: the live settings lock, then the save lock, then this one.
std::mutex g_never_loaded_mutex;
std::vector<fs::path> g_never_loaded;

// Held for a whole save: all saves share one temporary name.
std::mutex g_save_mutex;
fs::path g_written_path;
uint64_t g_written_revision = 0;

// Step 2 of a save: a file that was never loaded is kept as a copy before it may be replaced.
std::expected<void, std::string> keep_never_loaded(const fs::path& path) {
  std::lock_guard lock(g_never_loaded_mutex);
  auto it = std::find(g_never_loaded.begin(), g_never_loaded.end(), path);
  if (it == g_never_loaded.end()) return {};
  auto bytes = read_all(path, kMaxSettingsBytes);
  if (!bytes) {
    if (missing(bytes.error())) {
      g_never_loaded.erase(it);
      return {};
    }
    return std::unexpected(path.string() + " still can't be read, so it is left as it is: " + bytes.error().error);
  }
  auto copy = keep_file_copy(path, "unread", *bytes);
  if (!copy) return std::unexpected(copy.error());
  app_log(path.string() + " was never loaded — kept as " + copy->string());
  g_never_loaded.erase(it);
  return {};
}

// Saves under g_save_mutex (held by the caller).
std::expected<void, std::string> save_locked(const Settings& settings) {
  const fs::path path = settings_path();
  if (std::error_code ec = platform::make_private_folder(path.parent_path()))
    return std::unexpected("can't create " + path.parent_path().string() + ": " + ec.message());

  if (auto kept = keep_never_loaded(path); !kept) return kept;

  auto text = settings_pretty_text(settings);
  if (!text) return std::unexpected(text.error());

  // The file and the folder's rename reach the disk before the save counts: a crash right after
  // must find the new settings, not an empty file or the old ones.
  return platform::replace_file(path, *text, platform::kPrivateFileMode, platform::Durability::on_disk);
}

}  // namespace

fs::path settings_path() { return data_dir() / "settings.json"; }

void mark_never_loaded(const fs::path& path) {
  std::lock_guard lock(g_never_loaded_mutex);
  if (std::find(g_never_loaded.begin(), g_never_loaded.end(), path) == g_never_loaded.end())
    g_never_loaded.push_back(path);
}

std::expected<fs::path, std::string> keep_file_copy(const fs::path& path, std::string_view tag,
                                                     std::string_view bytes) {
  const std::string name = path.filename().string();
  const std::string prefix = name + "." + std::string(tag) + "-";
  const fs::path dir = path.parent_path();

  // A file that keeps failing the same way is copied once, not at every start.
  std::error_code ec;
  if (!dir.empty()) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      if (!entry.starts_with(prefix)) continue;
      std::error_code size_ec;
      if (fs::file_size(it->path(), size_ec) != bytes.size() || size_ec) continue;
      auto existing = read_all(it->path(), bytes.size());
      if (existing && *existing == bytes) return it->path();
    }
  }

  const std::string base = prefix + local_time_text(kFileStampFormat);
  for (int n = 0; n <= 99; ++n) {
    const fs::path candidate = dir / (n == 0 ? base : base + "-" + std::to_string(n));
    // A kept copy holds what the file held: the user's alone, like the file.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, platform::kPrivateFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected("can't create " + candidate.string() + ": " + os_error(errno));
    }
    auto written = write_and_sync(fd, bytes, candidate);
    ::close(fd);
    if (!written) {
      ::unlink(candidate.c_str());
      return std::unexpected(written.error());
    }
    return candidate;
  }
  return std::unexpected("too many copies named " + base);
}

std::expected<fs::path, std::string> set_file_aside(const fs::path& path, std::string_view tag) {
  const std::string base = path.filename().string() + "." + std::string(tag) + "-" + local_time_text(kFileStampFormat);
  for (int n = 0; n <= 99; ++n) {
    const fs::path candidate = path.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
    const std::error_code ec = platform::rename_no_replace(path, candidate);
    if (!ec) return candidate;
    if (ec != std::errc::file_exists) return std::unexpected("can't move " + path.string() + " aside: " + ec.message());
  }
  return std::unexpected("too many copies named " + base);
}

std::optional<Settings> settings_from_bytes(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (blank(text)) return default_settings();
  if (text.size() > kMaxSettingsBytes) return std::nullopt;
  Json value = read_json_or_discarded(text);
  if (value.is_discarded() || !value.is_object() || value.size() > kMaxSettingsMembers) return std::nullopt;

  if (auto strict = settings_from_value(value)) return std::move(*strict);

  // Member by member over the defaults: one unfit member costs only its own value.
  Json accepted = settings_to_value(default_settings());
  for (const auto& [key, member] : value.items()) {
    Json candidate = accepted;
    candidate[key] = member;
    if (settings_from_value(candidate)) {
      accepted = std::move(candidate);
    } else {
      app_log("settings.json: " + key + " is not usable — its default is used instead");
    }
  }
  auto merged = settings_from_file(std::move(accepted));
  if (!merged) return std::nullopt;
  return std::move(*merged);
}

Settings load_settings_file() {
  const fs::path path = settings_path();
  auto read = read_all(path, kMaxSettingsBytes);
  if (!read && read.error().fault == platform::ReadFault::too_large) {
    // Far too large to be ours, or to copy: moved aside unread, so that the next save may go on
    // without destroying it.
    auto aside = set_file_aside(path, "corrupt");
    if (aside) {
      app_log(path.string() + " is not usable — kept as " + aside->string() + ", using the defaults");
    } else {
      app_log(path.string() + " is not usable and could not be copied: " + aside.error());
      mark_never_loaded(path);
    }
    return default_settings();
  }
  if (!read) {
    if (missing(read.error())) return default_settings();
    app_log("can't read " + path.string() + ": " + read.error().error + " — using the defaults");
    mark_never_loaded(path);
    return default_settings();
  }
  const std::string& bytes = *read;
  if (auto settings = settings_from_bytes(bytes)) return std::move(*settings);

  // A file we cannot use as it stands is kept before the defaults take its place.
  auto copy = keep_file_copy(path, "corrupt", bytes);
  if (copy) {
    app_log(path.string() + " is not usable — kept as " + copy->string() + ", using the defaults");
  } else {
    app_log(path.string() + " is not usable and could not be copied: " + copy.error());
    mark_never_loaded(path);
  }
  return default_settings();
}

std::expected<void, std::string> save_settings_file(const Settings& settings) {
  std::lock_guard lock(g_save_mutex);
  return save_locked(settings);
}

std::expected<void, std::string> save_settings_revision(const Settings& settings, uint64_t revision) {
  std::lock_guard lock(g_save_mutex);
  const fs::path path = settings_path();
  if (path == g_written_path && revision <= g_written_revision) return {};
  auto saved = save_locked(settings);
  if (saved) {
    g_written_path = path;
    g_written_revision = revision;
  }
  return saved;
}
