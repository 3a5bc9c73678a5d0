/*
 * Takes a dropped file into the inbox and clears out old ones. ingest_file first uses up the
 * path's entry in RecentDrops, then checks the source, picks a free name and copies through a
 * temporary file that is moved into place only when complete. Each successful intake ends with
 * prune_inbox, so the folder is cleaned as it is used and needs no timer.
 */
#include "app/shell/inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/foundation/paths.h"
#include "app/foundation/translate.h"
#include "platform/process.h"
#include "platform/read_file.h"
#include "platform/rename.h"
#include "platform/save_file.h"

namespace fs = std::filesystem;

fs::path inbox_dir() { return local_data_dir() / "inbox"; }

namespace {
// "report.pdf" -> ("report", ".pdf"); ".env" -> (".env", ""); "archive.tar.gz" -> ("archive.tar", ".gz").
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// The dropped file's bytes into a new file of its own beside `dest`, then moved to `dest` unless
// something took that name meanwhile: nothing there (a link among them) is ever written through.
std::expected<void, std::string> copy_into_place(const fs::path& source, const fs::path& dest) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer. The type is then checked
  // on the open descriptor, so the file that is checked is the one that is read, even if the path
  // is replaced meanwhile.
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(platform::kNotAUsableFile));
  auto temp = platform::create_save_temp(dest, 0600);
  if (!temp) return std::unexpected(temp.error());
  // Each failure once the temporary file exists must go through here, or the partial copy would
  // stay in the inbox.
  auto give_up = [&](std::string error) -> std::expected<void, std::string> {
    ::unlink(temp->path.c_str());
    return std::unexpected(std::move(error));
  };
  char buffer[1 << 16];
  for (;;) {
    auto got = platform::read_some(in.get(), buffer, sizeof buffer);
    if (!got) return give_up(got.error());
    if (*got == 0) break;
    if (auto written = platform::write_all(temp->fd.get(), std::string_view(buffer, *got)); !written)
      return give_up(written.error());
  }
  // release() gives up ownership first, so the descriptor is not closed a second time by its
  // destructor. The result matters because a write error may surface only at close, and the file
  // must not be moved into place after one.
  if (::close(temp->fd.release()) != 0) return give_up(std::strerror(errno));
  if (std::error_code ec = platform::rename_no_replace(temp->path, dest)) return give_up(ec.message());
  return {};
}

// Looks at the link itself, so even a dangling link counts as a taken name. A failed query answers
// false; the move that refuses to replace still protects whatever is there.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}
}  // namespace

std::expected<Json, std::string> ingest_file(const std::string& path, RecentDrops& drops, SteadyTime now) {
  // The entry is used up before any other check, so after a later failure the file has to be
  // dropped again.
  if (!drops.take(path, now)) return std::unexpected(translate("Only files dropped on the island can be added."));
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(translate("Cannot read {path}: {error}", {{"path", path}, {"error", ec.message()}}));
  }
  if (fs::is_directory(st)) return std::unexpected(translate("Folders can't be dropped yet."));
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(translate("Cannot read {path}: {error}", {{"path", path}, {"error", ec.message()}}));

  const fs::path inbox = inbox_dir();
  fs::create_directories(inbox, ec);
  if (ec) return std::unexpected(ec.message());

  std::string name = fs::path(path).filename().string();
  if (name.empty()) name = "file";
  fs::path dest = inbox / name;
  if (exists_at(dest)) {
    const auto [stem, ext] = split_extension(name);
    // A second "report.pdf" becomes "report (2).pdf", the next "report (3).pdf". If all names up
    // to 999 are taken, dest keeps the occupied name and the copy fails at its final move.
    for (int n = 2; n <= 999; ++n) {
      fs::path candidate = inbox / (stem + " (" + std::to_string(n) + ")" + ext);
      if (!exists_at(candidate)) {
        dest = candidate;
        break;
      }
    }
  }
  if (auto copied = copy_into_place(path, dest); !copied)
    return std::unexpected(translate("Cannot copy: {error}", {{"error", copied.error()}}));
  fs::last_write_time(dest, fs::file_time_type::clock::now(), ec);  // the intake time starts the seven days

  prune_inbox(inbox, fs::file_time_type::clock::now());
  // "name" stays the dropped file's own name even when the copy was numbered; only "path" shows
  // the name it is stored under.
  return Json{{"name", name}, {"path", dest.string()}, {"size", static_cast<uint64_t>(size)}};
}

std::expected<Json, std::string> ingest_file(const std::string& path) {
  return ingest_file(path, recent_drops(), std::chrono::steady_clock::now());
}

void prune_inbox(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code e2;
    const auto written = entry.last_write_time(e2);
    if (e2 || written > now) continue;
    // A file exactly seven days old still stays. Folders are kept whatever their age, and an entry
    // whose time can't be read is skipped.
    if (now - written > std::chrono::hours(24 * 7)) {
      if (!entry.is_directory(e2)) fs::remove(entry.path(), e2);
    }
  }
}
