/*
 * Changes files in two stages that share a fingerprint string: the preview reads each file, runs
 * its transform and diffs the result, and the commit repeats the read and the transform before it
 * touches the disk. The commit works in three passes, checking every edit, then backing up, then
 * writing, so a refusal in the first pass leaves every file as it was. Backups and new contents go
 * through the same write, flush and close steps, and an error in any of them removes the half-made
 * file.
 */
#include "app/foundation/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "app/foundation/json_read.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"
#include "platform/process.h"
#include "platform/read_file.h"
#include "platform/save_file.h"

namespace fs = std::filesystem;

namespace {

// Names tried for one backup, n = 0 to 99, before make_backup gives up.
constexpr unsigned kMaxBackupTries = 100;

std::string sys_error(int err) { return std::strerror(err); }
std::string shown(const fs::path& p) { return p.string(); }

// Closes now and reports the close's own failure (a delayed write error can surface here).
int close_now(platform::UniqueFd& fd) { return ::close(fd.release()) == 0 ? 0 : errno; }

// Every byte written, then flushed to the disk.
std::expected<void, std::string> write_all_and_sync(int fd, std::string_view bytes) {
  // The descriptor stays open on failure too; the caller closes it and removes the file.
  if (auto written = platform::write_all(fd, bytes); !written) return written;
  // Without the flush, a crash after the later rename could leave the new name pointing at data
  // that never reached the disk.
  if (::fsync(fd) != 0) return std::unexpected(sys_error(errno));
  return {};
}

// The permission bits of an existing file (following links), so that a replaced file or its
// backup is no more readable than the file was; new files get the usual 0666 less the umask.
std::optional<mode_t> mode_of(const fs::path& p) {
  struct stat st{};
  // Any stat failure counts as "no mode", not just a missing file; each caller picks its own
  // fallback.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

// Keeps empty parts, so the count is the number of colons plus one: "a::b" gives three parts and
// an empty text gives one empty part.
std::vector<std::string> split_colons(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t c = text.find(':', start);
    parts.emplace_back(text.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) return parts;
    start = c + 1;
  }
}

// Makes the backup of `bytes` for `path`: the first free name of this second.
std::expected<fs::path, std::string> make_backup(const fs::path& path, const std::string& bytes) {
  // Taken once, so that all tries differ only in their number even if the second changes
  // meanwhile.
  const std::string stamp = backup_stamp();
  // Only files that were just read get here, so the fallback applies when the file has vanished or
  // can't be examined since; it then stays private to the owner.
  const mode_t mode = mode_of(path).value_or(0600);
  for (unsigned n = 0; n < kMaxBackupTries; ++n) {
    const fs::path candidate = backup_path(path, stamp, n);
    // O_EXCL tests for the name and creates it in one step, so an earlier backup is never
    // overwritten, even when another process picks the same name.
    platform::UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(sys_error(errno));
    }
    auto written = write_all_and_sync(fd.get(), bytes);
    // The close runs whatever happened before, but its error counts only if the write succeeded,
    // so the first failure is the one reported.
    if (int close_err = close_now(fd); written && close_err) written = std::unexpected(sys_error(close_err));
    if (!written) {
      ::unlink(candidate.c_str());
      return std::unexpected(written.error());
    }
    return candidate;
  }
  return std::unexpected("too many backups this second");
}

std::expected<void, std::string> replace_file(const fs::path& path, const std::string& content) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // The rename must hit the real file: renaming over the link would turn it into a plain file and
  // leave its target unchanged.
  const fs::path target = resolve_symlink(path);
  // Two writes of one file from two threads: the one that began last is renamed last.
  static std::mutex one_write_at_a_time;
  std::lock_guard lock(one_write_at_a_time);
  const mode_t mode = mode_of(target).value_or(0666);
  auto created = platform::create_save_temp(target, mode);
  if (!created) return std::unexpected(created.error());
  const fs::path temp = created->path;
  std::expected<void, std::string> written = write_all_and_sync(created->fd.get(), content);
  if (int err = close_now(created->fd); written && err) written = std::unexpected(sys_error(err));
  // open() applies the umask to the mode; an existing file's bits are put back exactly.
  if (written && mode_of(target)) ::chmod(temp.c_str(), mode);
  // The rename swaps the file in one step, so a reader opening the path sees either the whole old
  // content or the whole new one.
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = std::unexpected(sys_error(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // The rename (and the backup made beside it) counts once the folder is on the disk too.
  if (auto synced = platform::sync_folder(target.parent_path()); !synced) return std::unexpected(synced.error());
  // A failed folder flush is reported as an error above although the new content already stands
  // under its name.
  return written;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_text_file(const fs::path& path) {
  auto fail = [&](const std::string& error) {
    return std::unexpected(translate("Can't read {path}: {error}", {{"path", shown(path)}, {"error", error}}));
  };
  auto bytes = platform::read_regular_file(path, kMaxTextFileBytes);
  if (!bytes) {
    // A missing file is a successful answer, since an edit may be the one that creates it.
    if (bytes.error().fault == platform::ReadFault::missing) return std::optional<std::string>();
    return fail(bytes.error().error);
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<Json, std::string> parse_config_json(const std::optional<std::string>& bytes, std::string_view file) {
  if (!bytes) return Json::object();
  std::string_view rest = *bytes;
  // The mark is dropped before the blank test, so a file holding nothing else also counts as
  // empty.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  if (rest.find_first_not_of(" \t\n\r") == std::string_view::npos) return Json::object();
  auto read = read_json(rest);
  if (!read) {
    return std::unexpected(translate(
        "{file} isn't valid JSON ({error}). Fix or move it, then try again \u2014 Nubix won't overwrite it.",
        {{"file", file}, {"error", read.error()}}));
  }
  Json value = std::move(*read);
  // Valid JSON such as [] or null is refused, because treating it as an empty object would lose
  // what the file held.
  if (!value.is_object())
    return std::unexpected(translate("{file} isn't a JSON object \u2014 Nubix won't touch it.", {{"file", file}}));
  return value;
}

std::string fnv1a_hex(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  // The bytes are read as unsigned: a signed char from 0x80 up would be sign-extended and flip the
  // upper hash bits as well. The product wraps modulo 2^64, as the hash intends.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // Sixteen digits, zero-padded, plus the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
  return buf;
}

// A missing file and an empty one stay distinct: "none" can't equal a 16-digit hash, while empty
// content hashes to cbf29ce484222325. Neither form contains a colon, which the joined fingerprint
// relies on.
std::string content_fingerprint(const std::optional<std::string>& bytes) { return bytes ? fnv1a_hex(*bytes) : "none"; }

std::string backup_stamp() { return local_time_text(kFileStampFormat); }

// For "x.json" and stamp "S", n = 0 gives "x.json.bak-S" and n = 2 gives "x.json.bak-S-2".
fs::path backup_path(const fs::path& path, std::string_view stamp, unsigned n) {
  std::string name = path.filename().string();
  name += ".bak-";
  name += stamp;
  if (n > 0) name += "-" + std::to_string(n);
  return path.parent_path() / name;
}

fs::path resolve_symlink(const fs::path& path) {
  struct stat st{};
  // lstat looks at the link itself; stat would follow it and never report one.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  // Follows a whole chain of links and returns memory from malloc, hence the free below. It fails
  // on a dangling link, which then comes back unchanged.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  fs::path target(real);
  std::free(real);
  return target;
}

std::expected<EditPreview, std::string> preview_config_edits(std::span<const FileEdit> edits) {
  std::vector<std::string> diffs, backups, paths, fingerprints;
  for (const FileEdit& edit : edits) {
    auto current = read_text_file(edit.path);
    if (!current) return std::unexpected(current.error());
    auto outcome = edit.transform(*current);
    if (!outcome) return std::unexpected(outcome.error());

    // A removal is diffed against an empty text, so every old line shows as removed.
    std::string diff = config_line_diff(outcome->old_side, outcome->new_content.value_or(""));
    if (!outcome->new_content) {
      // Removing a file that isn't there changes nothing, whatever old side the transform
      // supplied.
      if (!current->has_value())
        diff = translate("No change.");
      else
        diff = translate("The file is removed.") + "\n" + diff;
    }
    if (edits.size() != 1) diff = "\u2500\u2500 " + shown(edit.path) + "\n" + diff;
    diffs.push_back(std::move(diff));
    // A forecast: the commit takes its own stamp, and a number if that name is in use.
    if (current->has_value()) backups.push_back(shown(backup_path(edit.path, backup_stamp(), 0)));
    paths.push_back(shown(edit.path));
    // Hashes the very bytes the transform was given, so the fingerprint vouches for exactly what
    // the diff shows.
    fingerprints.push_back(content_fingerprint(*current));
  }
  return EditPreview{join(diffs, "\n"), join(backups, "\n"), join(paths, "\n"), join(fingerprints, ":")};
}

std::expected<std::vector<fs::path>, std::string> commit_config_edits(std::span<const FileEdit> edits,
                                                                     std::string_view fingerprint) {
  // Parts are matched to edits by position, so the edits must come in the order the preview had.
  const std::vector<std::string> parts = split_colons(fingerprint);
  if (parts.size() != edits.size())
    return std::unexpected(translate("The preview is out of date. Nothing was written \u2014 review the new diff."));

  // An edit that passed the checks and really changes its file. `edit` points into the caller's
  // span; `current` is kept so that the backup holds the checked bytes without another read.
  struct Planned {
    const FileEdit* edit;
    std::optional<std::string> current;
    std::optional<std::string> next;
  };
  std::vector<Planned> planned;
  for (size_t k = 0; k < edits.size(); ++k) {
    const FileEdit& edit = edits[k];
    auto current = read_text_file(edit.path);
    if (!current) return std::unexpected(current.error());
    if (content_fingerprint(*current) != parts[k])
      return std::unexpected(translate("{path} changed since the preview. Nothing was written \u2014 review the new diff.",
                                       {{"path", shown(edit.path)}}));
    auto outcome = edit.transform(*current);
    if (!outcome) return std::unexpected(outcome.error());
    // A removal never equals existing content, so it counts as a change. A missing file is
    // unchanged only if it stays missing: new content "" still creates an empty file.
    const bool unchanged = current->has_value() ? outcome->new_content == *current : !outcome->new_content;
    if (unchanged) continue;
    planned.push_back({&edit, std::move(*current), std::move(outcome->new_content)});
  }

  std::vector<fs::path> made;
  // All backups come before the first write, so a failed backup leaves every original untouched;
  // backups already made stay.
  for (const Planned& p : planned) {
    if (!p.current) continue;
    auto backup = make_backup(p.edit->path, *p.current);
    if (!backup)
      return std::unexpected(translate("Backup of {path} failed, nothing was written: {error}",
                                       {{"path", shown(p.edit->path)}, {"error", backup.error()}}));
    made.push_back(*backup);
  }

  for (const Planned& p : planned) {
    const fs::path& path = p.edit->path;
    if (p.next) {
      if (auto written = replace_file(path, *p.next); !written)
        return std::unexpected(
            translate("Write to {path} failed: {error}", {{"path", shown(path)}, {"error", written.error()}}));
      continue;
    }
    // Removes the file a link leads to; the link itself stays.
    if (::unlink(resolve_symlink(path).c_str()) != 0)
      return std::unexpected(
          translate("Could not remove {path}: {error}", {{"path", shown(path)}, {"error", sys_error(errno)}}));
  }
  return made;
}
