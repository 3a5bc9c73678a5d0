// Data folders, credentials and the pure text rewrites of the move from the former name. The
// setup phase (former installation, start-at-login entry) is in migration_installs.cpp.
#include "app/foundation/migration.h"

#include <algorithm>
#include <fstream>

#include "app/foundation/identity.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "platform/save_file.h"
#include "app/foundation/util.h"
#include "app/foundation/secrets.h"
#include "platform/rename.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFormerName = "Bravik";

bool equal_ascii_ci(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

// Looks at the entry itself and does not follow links, so a dangling link still counts as
// existing. The moves use this to see whether a name is taken, so such a link under the current
// name also blocks a move.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Follows links, unlike exists_at: a former folder that is itself a link to a folder is still
// worked through. A missing path gives false.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::status(p, ec));
}

// A link to a folder must count as "not a folder" here. Recursing into it would copy content from
// outside the tree, and a link to a parent folder would never end.
bool is_link_or_not_folder(const fs::directory_entry& e, std::error_code& ec) {
  const auto st = e.symlink_status(ec);
  return fs::is_symlink(st) || !fs::is_directory(st);
}

std::string path_text(const fs::path& p) { return p.string(); }

// Removes a folder with its content, or a file or link.
std::error_code remove_any(const fs::path& p) {
  std::error_code ec;
  // The type is read without following links. A missing path comes back as an error, which
  // move_entry lets pass when it clears away a half copy.
  const auto st = fs::symlink_status(p, ec);
  if (ec) return ec;
  if (fs::is_directory(st))
    fs::remove_all(p, ec);
  else
    fs::remove(p, ec);
  return ec;
}

// Picks the copy by the kind of entry and calls copy_dir_recursive for folders, which in turn
// calls this for files and links. With copy_options::none an existing target file is an error and
// is never overwritten.
std::expected<void, std::string> copy_one(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const auto st = fs::symlink_status(source, ec);
  if (ec) return std::unexpected(ec.message());
  if (fs::is_directory(st)) return copy_dir_recursive(source, target);
  if (fs::is_symlink(st))
    fs::copy_symlink(source, target, ec);
  else
    fs::copy_file(source, target, fs::copy_options::none, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

fs::path old_local_dir() { return local_appdata_dir() / kFormerName; }

// The trailing "/" makes a match end at the folder's own name: ".../Local/Bravik/" is found in
// ".../Local/Bravik/bin" but not in ".../Local/Bravik2/bin".
std::string folder_match_key(const fs::path& folder) {
  std::string key = folder.string();
  std::replace(key.begin(), key.end(), '\\', '/');
  if (!key.ends_with('/')) key += '/';
  return key;
}

OldPathRewrite old_path_rewrite() {
  OldPathRewrite rule;
  rule.old_key = folder_match_key(old_local_dir());
  // Other programs' files may spell the folder with either separator, so both forms are kept for
  // needs_rebrand to search for.
  rule.old_key_backslash = rule.old_key;
  std::replace(rule.old_key_backslash.begin(), rule.old_key_backslash.end(), '/', '\\');
  rule.new_key = folder_match_key(local_data_dir());
  return rule;
}

// ---- moves ----

std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::path to = target / it->path().filename();
    std::error_code kind_ec;
    const bool as_file = is_link_or_not_folder(*it, kind_ec);
    if (kind_ec) return std::unexpected(kind_ec.message());
    auto copied = as_file ? copy_one(it->path(), to) : copy_dir_recursive(it->path(), to);
    if (!copied) return copied;
  }
  // A failed increment can also end the loop, so ec is looked at once more. Without this a
  // half-listed folder would pass for a complete copy, and move_entry would then delete the
  // source.
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> move_entry(const fs::path& source, const fs::path& target) {
  // Has to be known before anything is tried: after a failed copy, an entry that was already there
  // could not be told from a half copy, and only the latter may be removed.
  const bool target_existed = exists_at(target);
  // An error code that converts to false means the rename worked. Any failure, for example a
  // target on another file system, falls through to copy and remove.
  if (!platform::rename_no_replace(source, target)) return {};

  auto copied = copy_one(source, target);
  if (!copied) {
    app_log("rebrand: could not move " + path_text(source) + " to " + path_text(target) + " (" + copied.error() + ")");
    if (!target_existed) {
      const std::error_code ec = remove_any(target);
      if (ec && ec != std::errc::no_such_file_or_directory)
        app_log("rebrand: the half copy " + path_text(target) + " stays (" + ec.message() + ")");
    }
    return copied;
  }
  // The source is touched only after the whole copy succeeded. When its removal fails, the target
  // is complete but the result is still an error, and part of the source may remain.
  if (const std::error_code ec = remove_any(source)) {
    app_log("rebrand: copied " + path_text(source) + " but could not remove it (" + ec.message() + ")");
    return std::unexpected(ec.message());
  }
  return {};
}

void move_folder_entries(const fs::path& from, const fs::path& to, std::span<const std::string_view> exclusions) {
  std::error_code ec;
  // The paths are collected before the first move, because changing a folder while iterating over
  // it leaves it unspecified which entries are still seen.
  std::vector<fs::path> entries;
  fs::directory_iterator it(from, ec);
  if (ec) {
    app_log("rebrand: can't read " + path_text(from) + " (" + ec.message() + ")");
    return;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // When the listing breaks off after some entries, those are still moved and the rest wait for
  // the next start. Only a listing that gave nothing ends here.
  if (ec && entries.empty()) {
    app_log("rebrand: can't read " + path_text(from) + " (" + ec.message() + ")");
    return;
  }
  fs::create_directories(to, ec);
  if (ec) {
    app_log("rebrand: can't create " + path_text(to) + " (" + ec.message() + ")");
    return;
  }
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    if (std::any_of(exclusions.begin(), exclusions.end(), [&](std::string_view ex) { return equal_ascii_ci(name, ex); }))
      continue;
    const fs::path target = to / name;
    if (exists_at(target)) continue;  // never replaced, never merged
    (void)move_entry(entry, target);
  }
}

// Moves the roaming folder, then the local folder, then the folder named after the application
// identifier. Each part checks for its own former folder, so a missing one does not hold up the
// others, and a later start picks up entries whose move failed.
void migrate_data_folders() {
  const fs::path old_roaming = appdata_dir() / kFormerName;
  if (is_folder(old_roaming)) {
    move_folder_entries(old_roaming, data_dir(), {});
    std::error_code ec;
    fs::directory_iterator it(old_roaming, ec);
    // Only an empty folder is removed. Entries whose names were taken or whose move failed keep it
    // in place.
    if (!ec && it == fs::directory_iterator()) fs::remove(old_roaming, ec);
  }

  const fs::path old_local = old_local_dir();
  if (is_folder(old_local)) {
    // The excluded names stay behind, so this folder is not removed here; migrate_old_installs
    // decides about it later.
    move_folder_entries(old_local, local_data_dir(), kFormerInstallNames);
    // "bin" is excluded from the move above, yet this one file inside it is carried over by
    // itself. Its paths are rewritten after the move, so a failed rewrite leaves the file at its
    // new place with the old paths.
    const fs::path old_statusline = old_local / "bin" / "statusline-previous.json";
    const fs::path statusline = local_data_dir() / "bin" / "statusline-previous.json";
    std::error_code ec;
    if (fs::is_regular_file(fs::status(old_statusline, ec)) && !exists_at(statusline)) {
      if (move_entry(old_statusline, statusline)) {
        if (auto rewritten = rebrand_config_file(statusline); !rewritten)
          app_log("rebrand: " + path_text(statusline) + " keeps its old paths (" + rewritten.error() + ")");
      }
    }
  }

  // The identifier folders sit beside the product folder. The former one moves as a single entry,
  // and only while nothing exists under the current identifier.
  if (old_local.has_parent_path()) {
    const fs::path parent = old_local.parent_path();
    const fs::path old_id_dir = parent / kFormerAppIdentifier;
    const fs::path id_dir = parent / kAppIdentifier;
    if (is_folder(old_id_dir) && !exists_at(id_dir)) (void)move_entry(old_id_dir, id_dir);
  }
}

// ---- credentials ----

void migrate_credentials() {
  const fs::path marker = data_dir() / kKeysMovedMarker;
  if (exists_at(marker)) return;

  std::vector<std::string> names(kApiSecretNames.begin(), kApiSecretNames.end());
  names.insert(names.end(), kLinkSecretNames.begin(), kLinkSecretNames.end());

  // Problems are collected so that one failing entry does not keep the others from moving. Each
  // line holds the entry's name and a reason; the secret value is never added.
  std::vector<std::string> problems;
  for (const std::string& name : names) {
    auto former = make_secret_entry(kFormerAppIdentifier, name);
    auto current = make_secret_entry(kAppIdentifier, name);
    if (!former || !current) {
      problems.push_back(name + ": the keystore refused the entry");
      continue;
    }
    // There are three outcomes: an error, no entry, or a value. An entry holding an empty text is
    // still a value and is moved like the others.
    auto old_value = former->get();
    if (!old_value) {
      problems.push_back(name + ": can't read the old entry (" + old_value.error().text + ")");
      continue;
    }
    if (!*old_value) continue;  // nothing to move

    auto current_value = current->get();
    if (!current_value) {
      problems.push_back(name + ": can't read the new entry (" + current_value.error().text + "); the old one stays");
      continue;
    }
    if (!*current_value) {
      // Copy, and let the former entry go only once the copy reads back the same bytes.
      if (auto written = current->set(**old_value); !written) {
        problems.push_back(name + ": can't write the new entry (" + written.error().text + ")");
        continue;
      }
      auto back = current->get();
      if (!back || !*back || **back != **old_value) {
        problems.push_back(name + ": the new entry did not read back; the old one stays");
        continue;
      }
    }
    // The current entry wins, whatever its value.
    if (auto removed = former->remove(); !removed)
      problems.push_back(name + ": copied, but the old entry stays (" + removed.error().text + ")");
  }

  // Without the marker the next start goes through all names again, which repeats no finished
  // work: a moved name has no former entry left, and one that was copied but not removed has a
  // current value and goes straight to the removal.
  if (!problems.empty()) {
    for (const auto& problem : problems) app_log("rebrand: API key not moved yet — " + problem);
    return;
  }
  // Failing to write the marker loses nothing; the next start only reads the keystore again.
  std::error_code ec;
  fs::create_directories(data_dir(), ec);
  std::string failure = ec ? ec.message() : std::string();
  // Through a new file of its own, never through whatever is at the marker's name.
  if (!ec)
    if (auto written = platform::replace_file(marker, "", platform::kPrivateFileMode, platform::Durability::cached); !written)
      failure = written.error();
  if (!failure.empty()) app_log("rebrand: keys moved, but " + path_text(marker) + " could not be written (" + failure + ")");
}

// ---- texts ----

namespace {
struct PromptPair {
  std::string_view former, current;
};
constexpr PromptPair kPrompts[] = {
    {"Mensagem enviada agora pelo iPhone (app Bravik):", "Mensagem enviada agora pelo iPhone (app Nubix):"},
    {"Mensagem do iPhone (Bravik)", "Mensagem do iPhone (Nubix)"},
};
}  // namespace

// Compares the whole text and its case, so a prompt that was edited or is part of a longer text is
// left alone. The returned view points into the constant table and stays valid after the argument
// is gone.
std::optional<std::string_view> former_prompt_replacement(std::string_view text) {
  for (const auto& p : kPrompts)
    if (text == p.former) return p.current;
  return std::nullopt;
}

// Searches a lowered copy but cuts from the original, so text outside the matches keeps its case;
// this relies on ascii_lower keeping every byte position. For "aXbx" with "x" replaced by "yy",
// matches at 1 and 3 give "ayybyy". The search goes on after each match in the source text, so
// inserted text is never matched again.
std::string replace_ascii_ci(std::string_view text, std::string_view pattern, std::string_view replacement) {
  if (pattern.empty()) return std::string(text);
  const std::string lowered = ascii_lower(text);
  const std::string needle = ascii_lower(pattern);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = lowered.find(needle); at != std::string::npos; at = lowered.find(needle, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

bool json_has_old_prompts(const Json& value) {
  if (value.is_string()) return former_prompt_replacement(value.get_ref<const std::string&>()).has_value();
  if (value.is_object() || value.is_array())
    for (const auto& item : value)
      if (json_has_old_prompts(item)) return true;
  return false;
}

// Walks objects and arrays down to their texts. A whole-text prompt match ends the work on that
// text; otherwise the folder is replaced first and the hook name after it, because the hook step
// depends on whether the folder was found.
void rebrand_json_value(Json& value, std::string_view old_key, std::string_view new_key) {
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) rebrand_json_value(item, old_key, new_key);
    return;
  }
  if (!value.is_string()) return;
  const std::string before = value.get<std::string>();
  if (auto current = former_prompt_replacement(before)) {
    value = std::string(*current);
    return;
  }
  auto backslash = [](std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
  };
  // For example, "C:/Users/u/AppData/Local/Bravik/bin/bravik-hook.exe" first becomes
  // ".../Nubix/bin/bravik-hook.exe", and the hook step below then makes it
  // ".../Nubix/bin/nubix-hook.exe". The second pass does the same for the backslash spelling.
  std::string t = replace_ascii_ci(before, old_key, new_key);
  t = replace_ascii_ci(t, backslash(old_key), backslash(new_key));
  if (t == before) return;
  // The hook program is renamed only in a text that named the former folder.
  for (std::string_view sep : {"/", "\\"}) {
    const std::string s(sep);
    t = replace_ascii_ci(t, s + "bin" + s + "bravik-hook", s + "bin" + s + "nubix-hook");
  }
  value = t;
}
