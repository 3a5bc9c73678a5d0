/*
 * Works out how far the effortless plugin is set up in each Claude Code account and brings chosen
 * accounts to the patched state. effortless_state derives one state from an account's JSON files
 * and the plugin's hook file, and effortless_states does so for the listed accounts. An install
 * run reads the states, lets prepare_account issue the claude commands an account still needs,
 * runs the patch script once, then reads the states again and judges success by that second
 * reading. Failures of single accounts gather in an AccountErrors map and don't stop the others,
 * while errors that concern the whole run end it. Runs take turns through one mutex.
 */
#include "app/bridge/effortless.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>

#include "app/agents/bridge_paths.h"
#include "app/agents/claude_accounts.h"
#include "app/foundation/cli_runner.h"
#include "app/foundation/config_file.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/translate.h"
#include "effortless_build.h"
#include "platform/env.h"
#include "platform/shell.h"


namespace fs = std::filesystem;

namespace {

// Serves both as the argument of the claude commands and as the key looked up in
// installed_plugins.json and in enabledPlugins, so the spelling must suit both.
constexpr std::string_view kPlugin = "effortless@effortless";
// effortless_state searches the hook file for this text. It has to occur in the file once the
// patch script has run, or the closing check of install_run turns the account into an error.
constexpr std::string_view kMarker = "// bravik-ponte:v10";

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// The first word (up to white space) and what follows it, untrimmed.
std::pair<std::string_view, std::string_view> first_word(std::string_view s) {
  // The text must not start with white space, or the first word comes out empty; callers trim
  // first. "ok  done" gives "ok" and "  done".
  size_t end = 0;
  while (end < s.size() && !is_blank_char(s[end])) ++end;
  return {s.substr(0, end), s.substr(end)};
}

std::string command_failed(std::string_view error) {
  return translate("Effortless command failed: {error}", {{"error", error}});
}

// One answer covers a non-object, an absent key, a value that isn't a string and an empty string,
// so callers need a single test before they report an invalid field.
std::optional<std::string> non_empty_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

void sort_by_account(std::vector<EffortlessState>& states) {
  std::stable_sort(states.begin(), states.end(), [](const EffortlessState& a, const EffortlessState& b) {
    return compare_account_dirs(a.account, b.account) < 0;
  });
}

// claude on PATH, then ~/.local/bin/claude (where Claude Code's own installer puts it).
std::optional<fs::path> find_claude_tool() {
  if (auto on_path = platform::find_on_path("claude")) return fs::path(*on_path);
  if (auto home = platform::env_var("HOME"); home && !home->empty()) {
    const fs::path candidate = fs::path(*home) / ".local/bin/claude";
    // With the error code, a path that can't be examined counts as not found instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Whether a run died inside the installation lock (an exception left it); the next run says so.
bool g_lock_poisoned = false;

// The flag is only touched while the mutex is held: the member takes the mutex before the
// constructor body reads the flag, and the destructor body writes it before the member lets go.
// The mutex isn't recursive, so code under this lock must not start another install run.
struct InstallationLock {
  std::unique_lock<std::mutex> lock;
  explicit InstallationLock(std::mutex& m) : lock(m) {
    if (g_lock_poisoned) {
      app_log("effortless: recovering installation lock after panic: poisoned lock: another task failed inside");
      g_lock_poisoned = false;
    }
  }
  ~InstallationLock() {
    // Above zero here means that the stack is being unwound, so the run ended by an exception and
    // not by a return.
    if (std::uncaught_exceptions() > 0) g_lock_poisoned = true;
  }
};

// Allocated once and never deleted, so a thread still running while the program exits can't meet a
// destroyed mutex.
std::mutex& installation_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// An absolute form of a configured path, without resolving links or touching the disk.
std::expected<fs::path, std::string> absolute_path(const fs::path& path) {
  if (path.empty()) return std::unexpected(read_error_text(path, "empty path"));
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) return std::unexpected(read_error_text(path, ec.message()));
  return out;
}

// The script or Node.js must be a regular file.
std::expected<void, std::string> check_regular_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // The library may report a missing file through its type, its error code or both; the ENOENT
  // text fills in when there is no code. Links are followed, so a link to a regular file passes.
  if (ec || status.type() == fs::file_type::not_found)
    return std::unexpected(read_error_text(path, ec ? ec.message() : std::strerror(ENOENT)));
  if (status.type() != fs::file_type::regular)
    return std::unexpected(translate("Bridge disabled: {path} is not a file.", {{"path", path.string()}}));
  return {};
}

// Runs the patch script once; its "erro" reports, or the text to record for every patched account.
std::expected<std::vector<PatchFailure>, std::string> run_patch(const Settings& settings) {
  const auto folder = bridge_folder(settings);
  if (!folder) return std::unexpected(translate("Effortless patch unavailable: the bridge is not configured."));
  // The paths are made absolute because the script runs with the bridge folder as its working
  // directory. A relative folder "bridge" would otherwise make node look for
  // bridge/bridge/effortless-patch.js.
  auto abs_folder = absolute_path(*folder);
  if (!abs_folder) return std::unexpected(abs_folder.error());
  const fs::path script = *abs_folder / "effortless-patch.js";
  const auto node = node_exe_path(settings);
  if (!node) return std::unexpected(translate("Bridge disabled: node was not found on PATH."));
  auto abs_node = absolute_path(*node);
  if (!abs_node) return std::unexpected(abs_node.error());
  if (auto ok = check_regular_file(script); !ok) return std::unexpected(ok.error());
  if (auto ok = check_regular_file(*abs_node); !ok) return std::unexpected(ok.error());
  // CLAUDE_CONFIG_DIR gets no value here, unlike in claude_command, since this one run serves
  // several accounts and not a single folder.
  platform::Command command{.program = abs_node->string(),
                            .args = {script.string()},
                            .env = {{"CLAUDE_CONFIG_DIR", std::nullopt}},
                            .cwd = abs_folder->string()};
  auto output = run_cli(command, 30);
  if (!output) return std::unexpected(command_failed(output.error()));
  return read_patch_report(*output);
}

// Shared by the accounts of one run. An empty scope_option means not yet known; a failed probe
// leaves it empty, so the next disabled account asks again.
struct RunContext {
  fs::path home;
  fs::path tool;
  std::string marketplace_source;
  std::optional<bool> scope_option;  // the probe's answer, once one succeeded in this run
};

// Step by step for one account; failures are recorded. True when the account goes on the patch list.
bool prepare_account(RunContext& run, const EffortlessState& before, AccountErrors& errors) {
  // The steps go in order: marketplace, install, enable. Each is skipped when the account's files
  // show it isn't needed, and the first failure ends the work on this account, which then stays
  // off the patch list.
  const std::string& account = before.account;
  const fs::path folder = run.home / account;
  // Points each command at this account's folder and puts failures into the common command-failed
  // text.
  auto claude = [&](std::vector<std::string> args, unsigned limit) -> std::expected<std::string, std::string> {
    auto out = run_cli(claude_command(run.tool, std::move(args), folder), limit);
    if (!out) return std::unexpected(command_failed(out.error()));
    return out;
  };

  auto marketplaces = read_account_json(folder / "plugins/known_marketplaces.json", true);
  if (!marketplaces) {
    record_account_error(errors, account, marketplaces.error());
    return false;
  }
  // A missing or blank file and one without the "effortless" key both mean that the marketplace
  // has yet to be added. The source is needed only in that case, so a build without one can still
  // enable and patch accounts that have the marketplace.
  if (!*marketplaces || !(*marketplaces)->contains("effortless")) {
    if (run.marketplace_source.empty()) {
      record_account_error(errors, account, command_failed("no marketplace source in this build"));
      return false;
    }
    if (auto done = claude({"plugin", "marketplace", "add", run.marketplace_source, "--scope", "user"}, 120); !done) {
      record_account_error(errors, account, done.error());
      return false;
    }
  }
  if (before.state == "missing") {
    if (auto done = claude({"plugin", "install", std::string(kPlugin), "--scope", "user"}, 120); !done) {
      record_account_error(errors, account, done.error());
      return false;
    }
  }
  // Read again because the install changes the files: an account that was "missing" may now be
  // disabled, unpatched or in error, and the enable step depends on which.
  const EffortlessState now = effortless_state(run.home, account);
  if (now.state == "disabled") {
    if (!run.scope_option) {
      auto help = claude({"plugin", "enable", "--help"}, 60);
      if (!help) {
        record_account_error(errors, account, help.error());
        return false;
      }
      bool found = false;
      std::string_view rest = *help;
      // Compares whole words, so "--scope <scope>" in the help text counts while "--scope=user"
      // would not. The answer is kept for the remaining accounts of the run.
      while (!(rest = trim_start(rest)).empty()) {
        auto [word, after] = first_word(rest);
        found = found || word == "--scope";
        rest = after;
      }
      run.scope_option = found;
    }
    std::vector<std::string> enable = {"plugin", "enable", std::string(kPlugin)};
    if (*run.scope_option) enable.insert(enable.end(), {"--scope", "user"});
    if (auto done = claude(std::move(enable), 60); !done) {
      record_account_error(errors, account, done.error());
      return false;
    }
    // The effect of enabling isn't checked here. If the plugin is still disabled after the patch
    // run, install_run finds a state other than "patched" and reports it.
    return true;
  }
  if (now.error) {
    record_account_error(errors, account, *now.error);
    return false;
  }
  // A state still "missing" after the install also gets here, as it carries no error; the closing
  // check of install_run catches it.
  return true;
}

// Returns the states of the listed accounts after the run, not just of the named ones. An
// unexpected result means that the run as a whole stopped; trouble with one account shows as state
// "error" in its entry.
std::expected<std::vector<EffortlessState>, std::string> install_run(const std::vector<std::string>& names,
                                                                      const Settings& settings,
                                                                      const std::string& marketplace_source) {
  // Held to the end of the run, so that no other install run changes the files between the first
  // reading, the commands and the second reading.
  InstallationLock lock(installation_mutex());
  const fs::path home = home_dir();
  auto first = effortless_states(home);
  if (!first) return std::unexpected(first.error());
  if (names.empty()) return first;
  // The names are checked before a command is run, so one unknown name leaves every account as it
  // was.
  for (const auto& name : names) {
    const bool listed = std::any_of(first->begin(), first->end(), [&](const auto& s) { return s.account == name; });
    if (!listed) return std::unexpected(translate("Unknown Claude Code account: {account}", {{"account", name}}));
  }
  const auto tool = find_claude_tool();
  if (!tool) return std::unexpected(translate("Claude Code was not found. Install it, or put the claude command on PATH."));

  // The set drops repeated names, and the loop below follows the account order of the first
  // reading, not the order in which the names were given.
  const std::set<std::string> given(names.begin(), names.end());
  RunContext run{home, *tool, marketplace_source, std::nullopt};
  AccountErrors errors;
  std::vector<std::string> patch_list;
  for (const auto& state : *first) {
    // An account already in error is left alone; the second reading reports its state afresh.
    if (!given.contains(state.account) || state.state == "error") continue;
    if (prepare_account(run, state, errors)) patch_list.push_back(state.account);
  }

  std::vector<PatchFailure> reports;
  if (!patch_list.empty()) {
    auto patched = run_patch(settings);
    if (!patched) {
      // When the script as a whole fails, it can't be told which account was affected, so each one
      // on the patch list gets the text.
      for (const auto& account : patch_list) record_account_error(errors, account, patched.error());
    } else {
      reports = std::move(*patched);
    }
  }

  // Success is judged from the files after the patch run; an "ok" line from the script isn't taken
  // as proof.
  auto second = effortless_states(home);
  if (!second) return std::unexpected(second.error());
  const std::set<std::string> on_patch_list(patch_list.begin(), patch_list.end());
  for (const auto& report : reports) {
    auto it = std::find_if(second->begin(), second->end(), [&](const auto& s) { return s.account == report.account; });
    // A report counts if its account was on the patch list and it names either no version or the
    // one now installed. With 1.3.0 installed, a report for 1.2.0 is only logged and doesn't fail
    // the account.
    const bool belongs = it != second->end() && on_patch_list.contains(report.account) &&
                         (!report.version || it->version == report.version);
    if (belongs) {
      record_account_error(errors, report.account, report.error);
    } else {
      app_log("effortless: " + report.account + " " + report.version.value_or("?") + ": not part of this setup: " +
              report.error);
    }
  }

  std::vector<EffortlessState> result = std::move(*second);
  // A named account may have dropped out of the listing during the run; it is read by itself so
  // that the caller still gets an entry for it. A repeated name finds the entry added before and
  // isn't added twice.
  for (const auto& name : names) {
    if (std::none_of(result.begin(), result.end(), [&](const auto& s) { return s.account == name; }))
      result.push_back(effortless_state(home, name));
  }
  for (auto& state : result) {
    // A recorded error replaces whatever the files say, even "patched"; the version is kept.
    // Accounts without one that were on the patch list must now be "patched", while accounts
    // outside the run keep the state just read.
    if (auto it = errors.find(state.account); it != errors.end()) {
      state.state = "error";
      state.error = it->second;
    } else if (on_patch_list.contains(state.account) && state.state != "patched" && state.state != "error") {
      const std::string text = translate("Effortless verification failed for {account}: {state}",
                                         {{"account", state.account}, {"state", state.state}});
      app_log("effortless: " + text);
      state.state = "error";
      state.error = text;
    }
  }
  // Sorted again because the entries added above stand at the end.
  sort_by_account(result);
  return result;
}

}  // namespace

Json effortless_state_json(const EffortlessState& state) {
  Json out = Json::object();
  out["account"] = state.account;
  out["state"] = state.state;
  out["version"] = state.version ? Json(*state.version) : Json(nullptr);
  out["error"] = state.error ? Json(*state.error) : Json(nullptr);
  return out;
}

Json effortless_states_json(const std::vector<EffortlessState>& states) {
  Json out = Json::array();
  for (const auto& s : states) out.push_back(effortless_state_json(s));
  return out;
}

std::string read_error_text(const fs::path& path, std::string_view error) {
  return translate("Can't read {path}: {error}", {{"path", path.string()}, {"error", error}});
}

std::string invalid_field_error(const fs::path& path, std::string_view field) {
  return translate("Effortless: {path} has an invalid {field} field.", {{"path", path.string()}, {"field", field}});
}

void record_account_error(AccountErrors& errors, const std::string& account, const std::string& text) {
  app_log("effortless: " + account + ": " + text);
  // A second text arises when the patch report holds more than one "erro" line for the same
  // account; the first text must survive it.
  auto [it, inserted] = errors.try_emplace(account, text);
  if (!inserted) it->second += "\n" + text;
}

// The result has two layers, to be tested in this order: the expected for an error, then the
// optional for an absent document.
std::expected<std::optional<Json>, std::string> read_account_json(const fs::path& path, bool blank_allowed) {
  auto bytes = read_text_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<Json>();
  std::string_view text = **bytes;
  // The byte order mark is removed for the blank test only; the parser gets the bytes as read. A
  // file with nothing but the mark, or with no bytes at all, counts as blank.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const bool blank = std::all_of(text.begin(), text.end(), [](char c) { return c != '\v' && is_blank_char(c); });
  if (blank) {
    if (blank_allowed) return std::optional<Json>();
    return std::unexpected(invalid_field_error(path, "root"));
  }
  auto doc = parse_config_json(*bytes, path.string());
  if (!doc) return std::unexpected(doc.error());
  return std::optional<Json>(std::move(*doc));
}

platform::Command claude_command(const fs::path& tool, std::vector<std::string> args, const fs::path& account_folder) {
  return platform::Command{
      .program = tool.string(), .args = std::move(args), .env = {{"CLAUDE_CONFIG_DIR", account_folder.string()}}};
}

// The checks run from plugin list to settings to hook file, and the first that settles the matter
// decides. Absent data gives "missing" or "disabled", while data of the wrong kind gives "error"
// with the path and field.
EffortlessState effortless_state(const fs::path& home, const std::string& account) {
  EffortlessState out{.account = account, .state = "error"};
  auto fail = [&](std::string text) {
    out.state = "error";
    out.error = std::move(text);
    return out;
  };
  auto done = [&](const char* state) {
    out.state = state;
    return out;
  };
  const fs::path folder = home / account;
  {
    // Opened only to see whether the folder can be listed. Without this, an account folder that
    // doesn't exist would pass for one where the plugin is "missing".
    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    if (ec) return fail(read_error_text(folder, ec.message()));
  }
  const fs::path installed_path = folder / "plugins/installed_plugins.json";
  auto installed = read_account_json(installed_path, false);
  if (!installed) return fail(installed.error());
  if (!*installed) return done("missing");
  const Json& doc = **installed;
  // The document is const, so [] can't add an absent key; contains has to be asked first, here and
  // below.
  if (!doc.contains("plugins")) return done("missing");
  const Json& plugins = doc["plugins"];
  if (!plugins.is_object()) return fail(invalid_field_error(installed_path, "plugins"));
  if (!plugins.contains(std::string(kPlugin))) return done("missing");
  const Json& entries = plugins[std::string(kPlugin)];
  if (!entries.is_array()) return fail(invalid_field_error(installed_path, kPlugin));
  if (entries.empty()) return done("missing");
  // The first entry with scope "user" wins, otherwise the first entry of the list. With scopes
  // "project", "user" the second is taken; with "project", "local" the first.
  const Json* entry = &entries.front();
  for (const auto& e : entries) {
    if (e.is_object() && e.contains("scope") && e["scope"] == "user") {
      entry = &e;
      break;
    }
  }
  // Set before the later checks, so "disabled", "unpatched" and later errors still carry the
  // version, which install_run compares with the patch reports.
  out.version = non_empty_text(*entry, "version");
  if (!out.version) return fail(invalid_field_error(installed_path, "version"));
  const auto install_path = non_empty_text(*entry, "installPath");
  if (!install_path) return fail(invalid_field_error(installed_path, "installPath"));

  const fs::path settings_path = folder / "settings.json";
  auto settings = read_account_json(settings_path, true);
  if (!settings) return fail(settings.error());
  // A missing or blank settings file acts as an empty object, which leads to "disabled" and not to
  // an error.
  const Json settings_doc = settings->value_or(Json::object());
  if (!settings_doc.contains("enabledPlugins")) return done("disabled");
  const Json& enabled = settings_doc["enabledPlugins"];
  if (!enabled.is_object()) return fail(invalid_field_error(settings_path, "enabledPlugins"));
  // Only the JSON value true enables the plugin; false or the string "true" reads as disabled.
  if (!enabled.contains(std::string(kPlugin)) || enabled[std::string(kPlugin)] != Json(true)) return done("disabled");

  const fs::path hook = fs::path(*install_path) / "hooks/register.tsx";
  auto text = read_text_file(hook);
  if (!text) return fail(text.error());
  // The plugin list names this install folder, so an absent hook file is an error and not merely
  // "unpatched".
  if (!*text) return fail(read_error_text(hook, std::strerror(ENOENT)));
  return done((*text)->find(kMarker) != std::string::npos ? "patched" : "unpatched");
}

std::expected<std::vector<EffortlessState>, std::string> effortless_states(const fs::path& home) {
  auto listing = list_claude_accounts(home);
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::string> accounts = listing->accounts;
  // Unreadable accounts join the others before sorting, so that they appear in their usual place
  // and not in a group at the end.
  accounts.insert(accounts.end(), listing->unreadable.begin(), listing->unreadable.end());
  std::stable_sort(accounts.begin(), accounts.end(),
                   [](const std::string& a, const std::string& b) { return compare_account_dirs(a, b) < 0; });
  std::vector<EffortlessState> out;
  for (const auto& account : accounts) out.push_back(effortless_state(home, account));
  return out;
}

// For example, ".claude-2 1.4.0 erro no access" gives account ".claude-2", version "1.4.0" and
// message "no access", and ".claude ok" gives no failure.
std::expected<std::vector<PatchFailure>, std::string> read_patch_report(std::string_view output) {
  std::vector<PatchFailure> failures;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    // Without a line feed, substr takes the whole remainder, so an unfinished last line is read
    // too. The trim also removes the carriage return of a CRLF ending.
    const std::string_view line = trim(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.empty()) continue;
    auto [account, rest] = first_word(line);
    // Other output of the script is passed over; only lines that start like an account folder have
    // to keep to the report form.
    if (!account.starts_with(".claude")) continue;
    rest = trim_start(rest);
    std::optional<std::string> version;
    std::string_view status = rest;
    // The version is optional, so a second word that isn't the start of a status is taken as the
    // version. The escaped bytes are UTF-8 for "já". A line with only an account name ends up with
    // an empty status and is refused below.
    if (auto [word, after] = first_word(rest); word != "ok" && word != "j\xC3\xA1" && word != "erro") {
      version = std::string(word);
      status = trim_start(after);
    }
    if (status == "ok" || status == "j\xC3\xA1 tinha") continue;
    // "erro" must stand as a whole word: "erros" is an invalid line. When no message follows, the
    // whole line serves as the message.
    if (status.starts_with("erro") && (status.size() == 4 || is_blank_char(status[4]))) {
      const std::string_view message = trim(status.substr(4));
      failures.push_back({std::string(account), version,
                          translate("Effortless patch failed: {error}", {{"error", message.empty() ? line : message}})});
      continue;
    }
    // Failures collected so far are dropped with this return; install_run then records this text
    // for every account on the patch list.
    return std::unexpected(translate("Effortless patch returned an invalid line: {line}", {{"line", line}}));
  }
  return failures;
}

std::string effortless_marketplace_source() {
  const std::string owner = NUBIX_EFFORTLESS_MARKETPLACE_OWNER;
  // Without an owner the result is empty and not "/effortless", because prepare_account tests for
  // an empty source before it adds the marketplace.
  return owner.empty() ? std::string() : owner + "/effortless";
}

std::expected<std::vector<EffortlessState>, std::string> effortless_install_run(const std::vector<std::string>& accounts,
                                                                                const Settings& settings,
                                                                                const std::string& marketplace_source) {
  auto result = install_run(accounts, settings, marketplace_source);
  // Logs only what ended the run; errors of single accounts were logged when they were recorded.
  if (!result) app_log("effortless: " + result.error());
  return result;
}

namespace {

// Turns a std::exception from the work into an error result. By the time it is caught here,
// unwinding has released the installation lock and set its flag, so the next run can start and log
// the recovery.
template <class Work>
std::expected<std::vector<EffortlessState>, std::string> as_worker(Work work) {
  try {
    return work();
  } catch (const std::exception& e) {
    std::string text = translate("Effortless worker failed: {error}", {{"error", e.what()}});
    app_log("effortless: " + text);
    return std::unexpected(text);
  }
}

}  // namespace

std::expected<std::vector<EffortlessState>, std::string> effortless_status_command() {
  // Doesn't take the installation lock, so it answers without waiting for a run in progress, with
  // the states the files show at that moment.
  return as_worker([] { return effortless_states(home_dir()); });
}

std::expected<std::vector<EffortlessState>, std::string> effortless_install_command(const std::vector<std::string>& accounts,
                                                                                    const Settings& settings) {
  return as_worker([&] { return effortless_install_run(accounts, settings); });
}
