// Preview and apply over real account folders, and one pass of the new-accounts watcher.
#include "app/agents/accounts_apply.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/agents/accounts_watcher.h"
#include "app/agents/claude_hooks.h"
#include "app/foundation/paths.h"
#include "app/foundation/settings.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// Exercises the two-step hook write: a preview returns a row per account and a JSON ticket with
// the options and per-account fingerprints, and the apply takes the ticket back and refuses what
// no longer matches. A refusal is either an error for the whole batch or an error in a single row
// while the other rows go ahead. The page commands wrap the same two steps and also update the
// live and stored settings; the watcher pass installs without a preview by the user. The fixture
// supplies three accounts: one with a setting, one with an empty object and one without a file.
struct Accounts {
  test::TempEnv env;
  // Must stay below env: members are initialised in declaration order, and the command holds a
  // path inside the temporary directories.
  HookCommands commands{.relay = hook_program_command()};
  Accounts() {
    // Live settings are shared by the whole process, so each fixture resets them to the defaults.
    install_live_settings(Settings{});
    test::write_file(settings_file(".claude"), R"({"model": "opus"})");
    test::write_file(settings_file(".claude-2"), "{}");
    fs::create_directories(env.home() / ".claude-3");  // no settings.json yet
  }
  fs::path settings_file(const std::string& account) const { return env.home() / account / "settings.json"; }
};

// The folder must exist, or directory_iterator throws. The order is unspecified, so front() is
// meaningful only when there is exactly one backup.
std::vector<fs::path> backups_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("settings.json.bak-")) out.push_back(e.path());
  return out;
}

}  // namespace

TEST(AccountsApply, PreviewThenApplyWritesEveryReviewedAccount) {
  Accounts a;
  auto preview = preview_account_hooks(a.env.home(), a.commands, true, false);
  ASSERT_TRUE(preview) << preview.error();
  // Rows follow the account order, so index 0 is .claude, 1 is .claude-2 and 2 is .claude-3
  // throughout these tests.
  ASSERT_EQ(preview->rows.size(), 3u);
  EXPECT_EQ(preview->rows[0]["account"], ".claude");
  EXPECT_FALSE(preview->rows[0]["preview"]["backup"].get<std::string>().empty());
  EXPECT_EQ(preview->rows[2]["preview"]["backup"], "");  // no file, no backup

  auto rows = apply_account_hooks(a.env.home(), a.commands, true, false, preview->ticket);
  ASSERT_TRUE(rows) << rows.error();
  for (const auto& row : *rows) {
    EXPECT_TRUE(row.applied) << row.account << ": " << row.error.value_or("");
    EXPECT_EQ(row.status.status, "ok") << row.account;
  }
  EXPECT_EQ(backups_in(a.env.home() / ".claude").size(), 1u);
  // The row names the backup that was really written, so the path can be shown to the user.
  EXPECT_EQ((*rows)[0].backup, backups_in(a.env.home() / ".claude").front().string());
  // .claude-3 had no file to copy, yet its settings.json is created.
  EXPECT_EQ((*rows)[2].backup, "");
  EXPECT_TRUE(fs::exists(a.settings_file(".claude-3")));

  // The same ticket again finds every file changed since.
  auto stale = apply_account_hooks(a.env.home(), a.commands, true, false, preview->ticket);
  // The call as a whole succeeds; the refusal is in the row, because the first apply changed the
  // file the fingerprint was taken from.
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)[0].error,
            a.settings_file(".claude").string() + " changed since the preview. Nothing was written — review the new diff.");
}

TEST(AccountsApply, AFileChangedSinceThePreviewIsRefusedAndTheOthersApply) {
  Accounts a;
  auto preview = preview_account_hooks(a.env.home(), a.commands, true, false);
  ASSERT_TRUE(preview);
  // Two kinds of drift after the preview: a file with new content, and an account folder that is
  // gone. Each gets its own message below.
  test::write_file(a.settings_file(".claude-2"), R"({"edited": true})");
  fs::remove_all(a.env.home() / ".claude-3");

  auto rows = apply_account_hooks(a.env.home(), a.commands, true, false, preview->ticket);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE((*rows)[0].applied);
  EXPECT_FALSE((*rows)[1].applied);
  EXPECT_EQ((*rows)[1].error, a.settings_file(".claude-2").string() +
                                  " changed since the preview. Nothing was written — review the new diff.");
  // A refused row reports "erro" as its status and repeats the row's error there.
  EXPECT_EQ((*rows)[1].status.status, "erro");
  EXPECT_EQ((*rows)[1].status.error, (*rows)[1].error);
  EXPECT_EQ(test::read_file(a.settings_file(".claude-2")), R"({"edited": true})");
  EXPECT_EQ((*rows)[2].error, "The preview is out of date. Nothing was written — review the new diff.");
  // Applying must not bring the deleted account back.
  EXPECT_FALSE(fs::exists(a.settings_file(".claude-3")));
}

TEST(AccountsApply, WholeBatchRefusals) {
  Accounts a;
  auto preview = preview_account_hooks(a.env.home(), a.commands, true, false);
  ASSERT_TRUE(preview);
  const std::string before = test::read_file(a.settings_file(".claude"));

  HookCommands bridged = a.commands;
  // A waiter command makes the commands differ from the previewed ones, which invalidates the
  // whole ticket and not just a row.
  bridged.waiter = "node hook.js EsperarRecado";
  const std::string out_of_date = "The preview is out of date. Nothing was written — review the new diff.";
  EXPECT_EQ(apply_account_hooks(a.env.home(), bridged, true, false, preview->ticket).error(), out_of_date);
  // Same ticket, but the install flag is flipped from true to false.
  EXPECT_EQ(apply_account_hooks(a.env.home(), a.commands, false, false, preview->ticket).error(), out_of_date);
  // "{" can't be parsed, which is a different error from an outdated ticket. Only the prefix is
  // compared because the parser's own text follows.
  EXPECT_EQ(apply_account_hooks(a.env.home(), a.commands, true, false, "{").error().rfind("Invalid hook preview: ", 0), 0u);

  Json ticket = Json::parse(preview->ticket);
  // ".claude-x" is not an account name, and ".claude" in slot 1 duplicates slot 0.
  for (const char* bad : {".claude-x", ".claude"}) {
    Json t = ticket;
    t["accounts"][1]["account"] = bad;
    EXPECT_EQ(apply_account_hooks(a.env.home(), a.commands, true, false, t.dump()).error(),
              "Invalid account list in the hook preview.");
  }
  // None of the refused calls wrote anything, which is also why the ticket is still good for the
  // apply below.
  EXPECT_EQ(test::read_file(a.settings_file(".claude")), before);

  // The array form of the same ticket is read the same way.
  Json positional = Json::array({ticket["install"], ticket["remover_antigos"], ticket["config"], Json::array()});
  // In this form position replaces the key: account, fingerprint, error.
  for (const auto& acc : ticket["accounts"])
    positional[3].push_back(Json::array({acc["account"], acc["fingerprint"], acc["error"]}));
  auto rows = apply_account_hooks(a.env.home(), a.commands, true, false, positional.dump());
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE((*rows)[0].applied);
}

TEST(AccountsApply, AFailedPreviewRowCarriesItsErrorIntoTheApply) {
  Accounts a;
  test::write_file(a.settings_file(".claude-2"), "{ broken");
  auto preview = preview_account_hooks(a.env.home(), a.commands, true, false);
  ASSERT_TRUE(preview);
  // A file that doesn't parse gets a null preview and an error, but the preview of the batch still
  // succeeds.
  EXPECT_TRUE(preview->rows[1]["preview"].is_null());
  auto rows = apply_account_hooks(a.env.home(), a.commands, true, false, preview->ticket);
  ASSERT_TRUE(rows);
  EXPECT_FALSE((*rows)[1].applied);
  // The error travels in the ticket, so the user sees the same text at both steps.
  EXPECT_EQ((*rows)[1].error, preview->rows[1]["error"].get<std::string>());
  EXPECT_TRUE((*rows)[0].applied);
}

TEST(AccountsApply, InstallingIntoAHomeWithoutAccountsIsRefused) {
  test::TempEnv env;
  fs::create_directories(env.home());
  auto preview = preview_account_hooks(env.home(), HookCommands{.relay = "x"}, true, false);
  EXPECT_EQ(preview.error(), "No Claude Code account in " + env.home().string() +
                                 " (.claude). Open Claude Code once, then try again.");
  // Removal from a home without accounts is not an error, as there is simply nothing to do.
  EXPECT_TRUE(preview_account_hooks(env.home(), HookCommands{.relay = "x"}, false, false));
}

TEST(AccountsApply, PageCommandsKeepTheSettingsInStep) {
  Accounts a;
  auto preview = hooks_accounts_preview(true, false);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_TRUE(preview->at("bridgeError").is_null());
  // The fingerprint field of the page preview is the ticket for the apply, which must get the same
  // two flags.
  auto applied = hooks_accounts_apply(true, false, preview->at("fingerprint").get<std::string>());
  ASSERT_TRUE(applied) << applied.error();
  // The choice is optional, so this checks that it is set as well as true. Installing also opts in
  // new accounts, and removing opts them out.
  EXPECT_EQ(settings_snapshot().hooksNewAccounts, true);
  EXPECT_TRUE(settings_snapshot().hooksInstalled);

  auto removal = hooks_accounts_preview(false, false);
  ASSERT_TRUE(removal);
  auto removed = hooks_accounts_apply(false, false, removal->at("fingerprint").get<std::string>());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(settings_snapshot().hooksNewAccounts, false);
  EXPECT_FALSE(settings_snapshot().hooksInstalled);
  // Install followed by removal brings back the original setting, but re-indented by two spaces
  // and ending in a newline.
  EXPECT_EQ(test::read_file(a.settings_file(".claude")), "{\n  \"model\": \"opus\"\n}\n");
  // Read from disk this time: the choice has to survive a restart and not only live in memory.
  EXPECT_EQ(load_settings_file().hooksNewAccounts, false);
}

TEST(NewAccountsWatcher, OnePassInstallsIntoANewAccountOnly) {
  Accounts a;
  Settings settings;
  settings.hooksNewAccounts = true;
  install_live_settings(settings);
  // .claude-2 holds one own entry under a matcher: "falta", yet never touched.
  const std::string one_own =
      R"({"hooks": {"Stop": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "nubix-hook Stop"}]}]}})";
  // .claude-2 already has an entry of ours and .claude-3 can't be parsed, which leaves .claude as
  // the only account to install into.
  test::write_file(a.settings_file(".claude-2"), one_own);
  test::write_file(a.settings_file(".claude-3"), "{ broken");

  // The return value is the number of accounts installed in this pass.
  EXPECT_EQ(run_new_accounts_pass(settings, a.env.home()), 1);
  EXPECT_EQ(account_hook_status(a.env.home(), ".claude", a.commands).status, "ok");
  EXPECT_EQ(test::read_file(a.settings_file(".claude-2")), one_own);
  EXPECT_EQ(test::read_file(a.settings_file(".claude-3")), "{ broken");
  const std::string log = test::read_file(local_data_dir() / "nubix.log");
  EXPECT_NE(log.find("hooks: new account .claude: Nubix's hooks installed"), std::string::npos);
  EXPECT_EQ(log.find("new account .claude-2"), std::string::npos);
  EXPECT_EQ(log.find("new account .claude-3"), std::string::npos);

  // With the choice off, the pass skips even an untouched new folder and returns 0.
  settings.hooksNewAccounts = false;
  fs::create_directories(a.env.home() / ".claude-4");
  EXPECT_EQ(run_new_accounts_pass(settings, a.env.home()), 0);
  EXPECT_FALSE(fs::exists(a.settings_file(".claude-4")));
}

TEST(NewAccountsWatcher, TheGuardLeavesAnAccountThatGainedOwnEntries) {
  Accounts a;
  auto ran = std::make_shared<bool>(false);
  const auto plan = settings_json_write(a.env.home(), a.settings_file(".claude"), ".claude", a.commands, true, false);
  // The guard wraps the planned edit and sets the shared flag only when that edit really runs, so
  // the caller can tell an install from a skip.
  FileEdit guard = new_account_guard(plan.front(), ran);
  const std::string own = R"({"hooks": {"X": [{"hooks": [{"command": "bravik-hook"}]}]}})";
  auto out = guard.transform(own);
  ASSERT_TRUE(out);
  // Handing back the input unchanged is how the guard leaves the file alone; it isn't an error.
  EXPECT_EQ(out->new_content, own);
  EXPECT_FALSE(*ran);
  ASSERT_TRUE(guard.transform(std::string("{}")));
  EXPECT_TRUE(*ran);
}

TEST(NewAccountsWatcher, ANeverDecidedChoiceTakesTheStartValue) {
  test::TempEnv env;
  install_live_settings(Settings{});
  // The default settings hold no choice, so the start value is adopted and also saved to disk.
  settle_hooks_new_accounts(true);
  EXPECT_EQ(settings_snapshot().hooksNewAccounts, true);
  EXPECT_EQ(load_settings_file().hooksNewAccounts, true);
  // Once decided, a later start value is ignored: true stays although false is passed.
  settle_hooks_new_accounts(false);
  EXPECT_EQ(settings_snapshot().hooksNewAccounts, true);
}
