#pragma once
// The reviewed editor of other programs' files (agents' settings and hook files, plugin files,
// Claude Code's settings of every account). Every write into a file that is not ours goes through
// here and nothing else: a change is planned as FileEdits, previewed (diff, backups, paths and a
// fingerprint of what was read), and committed with that fingerprint. The commit reads every file
// again, refuses when any changed since the preview, backs up each file it changes or removes,
// and only then writes, each file through a flushed temporary file moved over the target.
//
// Error texts are user-facing and already translated. Nothing here logs, locks or keeps state;
// everything runs on the caller's thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"

// What a transform makes of a file's current content.
struct EditOutcome {
  // Shown as the old side of the diff; the planner chooses it (it may be the file re-formatted the
  // way the new text is, so the diff shows only real changes).
  std::string old_side;
  // The complete new text of the file; nullopt removes the file.
  std::optional<std::string> new_content;
};

// The current bytes of the file, nullopt when it does not exist.
using EditTransform =
    std::function<std::expected<EditOutcome, std::string>(const std::optional<std::string>& current)>;

// One planned change of one file. The transform is called once by the preview and once more by the
// commit, each on the content read at that moment: the same input must give the same result.
struct FileEdit {
  std::filesystem::path path;  // need not exist; may be a symbolic link
  EditTransform transform;
};

struct EditPreview {
  std::string diff;         // per-file diffs joined with "\n"
  std::string backup;       // the backup each existing file would get now, joined with "\n"
  std::string paths;        // each edit's path, joined with "\n"
  std::string fingerprint;  // each file's content_fingerprint, joined with ":"; hand it to the commit
};

// Plans nothing and writes nothing: reads each file, runs its transform, builds the preview.
std::expected<EditPreview, std::string> preview_config_edits(std::span<const FileEdit> edits);

// Re-checks every file against `fingerprint` (from the preview of the same edits, same order),
// backs up and writes. Returns the backups made, in edit order. A failure midway leaves the files
// written so far written and every backup in place.
std::expected<std::vector<std::filesystem::path>, std::string> commit_config_edits(std::span<const FileEdit> edits,
                                                                                  std::string_view fingerprint);

// The most read_text_file reads: configuration files are kilobytes.
inline constexpr size_t kMaxTextFileBytes = 16 * 1024 * 1024;

// The whole file as bytes; nullopt when it does not exist; "Can't read {path}: {error}" otherwise
// (a FIFO, a device or a folder is "not a usable file", one past kMaxTextFileBytes too large; the
// open never waits).
std::expected<std::optional<std::string>, std::string> read_text_file(const std::filesystem::path& path);

// Another program's JSON file as an object, keeping its key order. No file, an empty file or one of
// only blanks (after a UTF-8 byte-order mark) give an empty object. `file` names it in the errors.
std::expected<Json, std::string> parse_config_json(const std::optional<std::string>& bytes, std::string_view file);

// 64-bit FNV-1a of the bytes as 16 lower-case hex digits.
std::string fnv1a_hex(std::string_view bytes);
// fnv1a_hex of the bytes, or "none" for a missing file.
std::string content_fingerprint(const std::optional<std::string>& bytes);

// Local time as YYYYMMDD-HHMMSS.
std::string backup_stamp();
// "<file name>.bak-<stamp>" (n = 0) or "<file name>.bak-<stamp>-<n>", next to `path` itself
// (next to a link, not its target).
std::filesystem::path backup_path(const std::filesystem::path& path, std::string_view stamp, unsigned n);

// The final target of a symbolic link; the path itself when it is no link or cannot be resolved.
std::filesystem::path resolve_symlink(const std::filesystem::path& path);

// True for a diff line that starts with "+" or "-".
bool is_change_line(std::string_view line);

// The line diff of an old side against a new text: "  ", "- " and "+ " lines, three lines of
// context, gaps shown as "  …"; "No change." when nothing differs.
std::string config_line_diff(std::string_view old_side, std::string_view new_text);
