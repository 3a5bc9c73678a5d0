/*
 * Keeps the app's installed helpers, hook entries and folders in order at start. The two
 * installers find a source and leave the copying to install_shipped_exe, while check_phone_waiter
 * edits each account's settings under the shared hooks lock. The cleaners walk folders with error
 * codes instead of exceptions, so a folder that can't be read is passed over. Where a function has
 * two forms, the one with parameters does the work and the other supplies the real paths. Failures
 * are logged or dropped, not returned to the caller.
 */
#include "app/shell/housekeeping.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "app/agents/accounts_apply.h"
#include "app/agents/bridge_paths.h"
#include "app/agents/claude_accounts.h"
#include "app/agents/claude_hooks.h"
#include "app/agents/shipped_exe.h"
#include "app/bridge/bridge_launch.h"
#include "app/foundation/config_file.h"
#include "app/foundation/identity.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/settings.h"
#include "app/flow/files.h"
#include "app/notes/note.h"
#include "app/shell/inbox.h"
#include "app/whatsapp/process.h"
#include "app/speech/models.h"
#include "platform/autostart.h"
#include "platform/env.h"

namespace fs = std::filesystem;

namespace {

std::string hook_program_name() { return std::string("nubix-hook") + platform::kExeSuffix; }

// Follows links, so a link whose target is gone counts as absent. A failed query gives a status
// that fs::exists also answers with false, so an unreadable path is treated as missing.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

}  // namespace

std::optional<fs::path> executable_dir() {
  auto program = platform::running_program();
  if (!program || !program->has_parent_path()) return std::nullopt;
  return program->parent_path();
}

std::vector<fs::path> hook_program_candidates(const std::optional<fs::path>& exe_dir) {
  // With no known program folder the list is empty, and install_hook_program then logs "not found"
  // with nothing after "Looked in:".
  if (!exe_dir) return {};
  return {*exe_dir / hook_program_name(), *exe_dir / "../hook" / hook_program_name()};
}

// Both folders are created before the search, and a failure there returns without a log line. The
// "not found" message at the end is reached only when no candidate exists, because the first
// existing one returns from the loop whether or not its copy worked.
void install_hook_program(const std::vector<fs::path>& candidates) {
  const fs::path destination = hook_exe_path();
  if (!destination.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(local_data_dir(), ec);
  if (ec) return;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return;
  for (const fs::path& candidate : candidates) {
    if (!file_exists(candidate)) continue;
    // After a failed copy the destination is looked at again: if a program is still there the
    // hooks keep using it, otherwise the log says they cannot work.
    if (auto copied = install_shipped_exe(candidate, destination); !copied)
      app_log("could not update " + destination.string() + ": " + copied.error() + "; " +
              (file_exists(destination) ? "the old relay runs meanwhile" : "Claude Code hooks cannot work"));
    return;
  }
  std::string looked;
  for (const fs::path& c : candidates) looked += (looked.empty() ? "" : ", ") + c.string();
  app_log(hook_program_name() + " not found \u2014 Claude Code hooks cannot work. Looked in: " + looked);
}

void install_hook_program() { install_hook_program(hook_program_candidates(executable_dir())); }

// A missing shipped runtime is no error here and returns silently. A failed copy is only logged,
// since either the earlier copy or the installer's one is still there to run.
void install_node_runtime() {
  const auto source = resource_path(std::string("node/node") + platform::kExeSuffix);
  if (!source) return;
  const fs::path destination = installed_node_exe();
  if (auto copied = install_shipped_exe(*source, destination); !copied)
    app_log("could not copy " + source->string() + " to " + destination.string() + ": " + copied.error() + "; " +
            (file_exists(destination) ? "the old copy runs meanwhile" : "the installer's one runs meanwhile"));
}

// Each account is handled on its own: a failed preview or commit adds a message and the loop goes
// on to the next account. Only a failure to list the accounts ends the whole check.
void check_phone_waiter(const Settings& startup) {
  const HookCommands commands = hook_commands(startup);
  if (!commands.waiter) return;
  const fs::path home = home_dir();
  std::vector<std::string> messages;
  {
    // The same lock as every other writer of the accounts' hooks.
    std::lock_guard lock(hooks_write_lock());
    auto listing = list_claude_accounts(home);
    if (!listing) {
      app_log("hooks: can't list the accounts to check the iPhone waiter (" + listing.error() + ")");
      return;
    }
    for (const std::string& account : listing->accounts) {
      const auto plan = settings_json_write(home, account_settings_path(home, account), account, commands, true, false);
      auto completed = std::make_shared<bool>(false);
      // The flag is shared with the edit, which sets it when it completes an installation. The
      // edit can run during the preview as well as the commit, so the flag counts only after the
      // reset below.
      const FileEdit edits[] = {waiter_upgrade_edit(plan.front(), home, completed)};
      auto preview = preview_config_edits(edits);
      if (!preview) {
        messages.push_back("hooks: " + account + ": the iPhone waiter could not be checked or put back (" +
                           preview.error() + ")");
        continue;
      }
      // Only the commit's own look at the file decides whether anything was put back.
      *completed = false;
      auto committed = commit_config_edits(edits, preview->fingerprint);
      if (!committed)
        messages.push_back("hooks: " + account + ": the iPhone waiter could not be checked or put back (" +
                           committed.error() + ")");
      else if (*completed)
        messages.push_back("hooks: " + account + " had lost the iPhone waiter or the photo folders; put them back");
    }
  }
  // Logged after the block has ended, so the hooks lock is not held while the messages are
  // written.
  for (auto& m : messages) app_log(std::move(m));
}

void remove_update_leftovers(const fs::path& temp) {
  std::error_code ec;
  fs::directory_iterator it(temp, ec), end;
  if (ec) return;
  constexpr std::string_view prefix = "nubix-update-";
  // A failed step to the next entry ends the walk and leaves the remaining folders for a later
  // start. Removal errors are ignored too, so one stubborn folder does not stop the others from
  // being cleared.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() < prefix.size() || !name.starts_with(prefix)) continue;
    std::error_code kind_ec;
    // A link named like a leftover is not followed: only real folders go.
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
  }
}

void remove_update_leftovers() { remove_update_leftovers(platform::temp_dir()); }

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The pid of a "<name>.bravik-<pid>" (or "<name>.bravik-<pid>-<n>") temporary file, or 0 when the
// name is not of that pattern.
int save_leftover_pid(const std::string& name) {
  // The last marker in the name counts. "notes.json.bravik-4242-3" leaves "4242-3" after it, which
  // splits into pid 4242 and the counter 3. A name that starts with the marker, or "a.bravik-42-"
  // with nothing after the dash, gives 0.
  constexpr std::string_view marker = ".bravik-";
  const size_t at = name.rfind(marker);
  if (at == std::string::npos || at == 0) return 0;
  std::string_view rest = std::string_view(name).substr(at + marker.size());
  std::string_view pid_text = rest.substr(0, rest.find('-'));
  if (pid_text.size() < rest.size() && !all_digits(rest.substr(pid_text.size() + 1))) return 0;
  // At most nine digits pass, so the largest value is 999999999, which fits an int; std::stoi
  // would throw on a number too large for it.
  if (!all_digits(pid_text) || pid_text.size() > 9) return 0;
  return std::stoi(std::string(pid_text));
}

// Signal 0 delivers nothing and only checks that the pid exists. Only ESRCH means gone: EPERM, for
// instance, means a process is there but belongs to another user, and its file must stay.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Last written at least kSaveLeftoverAge ago. A pid says nothing about a writer in another pid
// namespace (a sandboxed second instance) or on another machine sharing the home over NFS: a save
// of theirs is seconds old, never minutes.
bool old_enough(const fs::path& path) {
  struct stat st{};
  // lstat reads the entry's own time, not that of a link's target. A file that can't be examined,
  // or one dated in the future, counts as too young and is kept.
  if (::lstat(path.c_str(), &st) != 0) return false;
  const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return std::chrono::system_clock::now() - written >= kSaveLeftoverAge;
}

}  // namespace

std::vector<fs::path> remove_save_leftovers(const std::vector<fs::path>& folders) {
  std::vector<fs::path> removed;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const int pid = save_leftover_pid(it->path().filename().string());
      // The pid must be positive before it reaches kill, where 0 would address our own process
      // group. A pid since reused by some other process also keeps the file, until a start that
      // finds the pid free.
      if (pid <= 0 || pid == ::getpid() || !process_gone(pid)) continue;
      std::error_code kind_ec;
      if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
      if (!old_enough(it->path())) continue;
      std::error_code rm_ec;
      // Only files that were really removed are reported; one that vanished meanwhile or could not
      // be deleted is left out of the result.
      if (fs::remove(it->path(), rm_ec)) removed.push_back(it->path());
    }
  }
  return removed;
}

void remove_save_leftovers() {
  // Every folder our saves write into: the two product folders, Flow, each note's folder, the
  // login entry's, the bridge's home, the GL record's, the shipped programs', the inbox, the
  // gateway's and each speech model set's. Only names of
  // our own pattern whose process is gone are touched, so a folder shared with other programs is
  // safe to look through.
  std::vector<fs::path> folders{data_dir(),
                                local_data_dir(),
                                flow_folder(),
                                platform::autostart_file(kAppIdentifier).parent_path(),
                                bridge_home(),
                                local_data_dir() / "webkit",
                                hook_exe_path().parent_path(),
                                inbox_dir(),
                                gateway_dir()};
  // Adds the direct subfolders only, because remove_save_leftovers does not look below the folders
  // it is given. Linked folders are left out, so the cleaning does not wander outside the parent.
  auto add_subfolders = [&](const fs::path& parent) {
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) folders.push_back(it->path());
    }
  };
  add_subfolders(notes_dir());
  add_subfolders(model_dir("").parent_path());
  // A folder that appears twice in the list does no harm: the second pass no longer finds what the
  // first removed.
  const auto removed = remove_save_leftovers(folders);
  if (removed.empty()) return;
  std::string names;
  for (const auto& path : removed) names += (names.empty() ? "" : ", ") + path.string();
  app_log("removed what unfinished saves left behind: " + names);
}

// Written on each call with the path of the program running now, so the entry follows an
// executable that has moved. Without a known program path the existing entry stays as it is.
void refresh_login_entry() {
  auto program = platform::running_program();
  if (!program) return;
  (void)platform::enable_autostart(kAppIdentifier, "Nubix", *program);
}
