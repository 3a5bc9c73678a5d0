// Status rows of real accounts in a private home: ok, falta, em_dobro and erro.
#include "app/agents/hook_status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/agents/claude_hooks.h"
#include "app/foundation/paths.h"
#include "app/foundation/settings.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// Builds private homes with accounts in different states and checks the status rows, the installed
// verdict and the JSON reports drawn from them. Healthy files come from running the real install
// transform on no input; tests then alter that JSON and write it back, so the fixtures follow the
// installer. The fixtures and the status check must share one set of commands, and the temporary
// environment must exist before any text is built, because the text depends on home_dir().
std::string installed_text(const HookCommands& commands, const std::string& account) {
  return *hook_plan_transform(std::nullopt, commands, account, home_dir(), true, false)->new_content;
}

}  // namespace

TEST(HookStatus, RowsForEachKindOfAccount) {
  test::TempEnv env;
  const HookCommands commands{.relay = hook_program_command()};
  const fs::path home = env.home();
  fs::create_directories(home / ".claude");  // no settings.json
  test::write_file(home / ".claude-2" / "settings.json", installed_text(commands, ".claude-2"));

  Json edited = Json::parse(installed_text(commands, ".claude-3"));
  // A changed timeout leaves the entry recognisable, so ours stays 14, but it no longer satisfies
  // its event, which is reported as missing.
  edited["hooks"]["PermissionRequest"][0]["hooks"][0]["timeout"] = 119;
  // The old-style command is counted under antigos and not under ours.
  edited["hooks"]["PreToolUse"].push_back(
      Json{{"matcher", "Bash"}, {"hooks", Json::array({Json{{"type", "command"}, {"command", "vusko-hook x"}}})}});
  test::write_file(home / ".claude-3" / "settings.json", edited.dump(2));

  Json twice = Json::parse(installed_text(commands, ".claude-4"));
  // The binding is a reference, so each push_back changes the document itself and every event ends
  // up with two equal groups.
  for (auto& [event, groups] : twice["hooks"].items()) groups.push_back(groups[0]);
  test::write_file(home / ".claude-4" / "settings.json", twice.dump(2));
  test::write_file(home / ".claude-5" / "settings.json", "{ not json");
  test::write_file(home / ".claude-6" / "settings.json", R"({"hooks": {"Stop": 1}})");
  // The link's target is never created. The account is still listed, but as an unreadable row.
  fs::create_directory_symlink(home / "gone", home / ".claude-7");

  auto rows = account_hook_statuses(home, commands);
  ASSERT_TRUE(rows) << rows.error();
  // One row each for .claude and .claude-2 to .claude-7, in that order; the indexes below depend
  // on it.
  ASSERT_EQ(rows->size(), 7u);
  const auto& r = *rows;

  EXPECT_EQ(r[0].account, ".claude");
  EXPECT_EQ(r[0].status, "falta");
  // With no settings.json all 14 events are missing, and that is falta, not an error.
  EXPECT_EQ(r[0].missingEvents.size(), 14u);
  EXPECT_EQ(r[0].ours, 0);
  EXPECT_EQ(r[0].settingsPath, (home / ".claude" / "settings.json").string());

  EXPECT_EQ(r[1].status, "ok");
  EXPECT_EQ(r[1].ours, 14);

  EXPECT_EQ(r[2].status, "falta");
  EXPECT_EQ(r[2].missingEvents, std::vector<std::string>{"PermissionRequest"});
  EXPECT_EQ(r[2].ours, 14);
  EXPECT_EQ(r[2].antigos, 1);

  EXPECT_EQ(r[3].status, "em_dobro");
  EXPECT_EQ(r[3].duplicateEvents.size(), 14u);
  EXPECT_EQ(r[3].duplicateEvents.front(), "SessionStart");

  EXPECT_EQ(r[4].status, "erro");
  // A parse error names the full path, while the type error in the next row says only
  // settings.json.
  EXPECT_EQ(r[4].error->rfind((home / ".claude-5" / "settings.json").string() + " isn't valid JSON (", 0), 0u);
  EXPECT_EQ(r[5].error, "settings.json: hooks.Stop has an unexpected type — Nubix has not touched it.");

  EXPECT_EQ(r[6].account, ".claude-7");
  EXPECT_TRUE(r[6].unreadable);
  EXPECT_EQ(r[6].error, "Can't open this account folder (" + (home / ".claude-7").string() +
                            "). Its hooks are left as they are.");

  EXPECT_FALSE(hooks_installed(r));
  // Parsing the literal and dumping it again evens out its spacing, so the comparison is about
  // keys and values.
  EXPECT_EQ(to_json(r[2]).dump(),
            Json::parse(R"({"account":".claude-3","settingsPath":")" + r[2].settingsPath +
                        R"(","status":"falta","ours":14,"antigos":1,"missingEvents":["PermissionRequest"],"duplicateEvents":[],"error":null})")
                .dump());
}

TEST(HookStatus, InstalledCountsOnlyReadableRows) {
  AccountHookStatus ok{.account = ".claude", .status = "ok"};
  AccountHookStatus lost{.account = ".claude-2", .status = "erro", .unreadable = true};
  AccountHookStatus missing{.account = ".claude-3", .status = "falta"};
  EXPECT_FALSE(hooks_installed({}));
  EXPECT_FALSE(hooks_installed({lost}));
  // The unreadable row is skipped and the remaining one is ok. With no readable row at all the
  // answer is false, as the two checks above show.
  EXPECT_TRUE(hooks_installed({ok, lost}));
  EXPECT_FALSE(hooks_installed({ok, missing}));
}

TEST(HookStatus, MatchersOtherThanAllDoNotSatisfyAnEvent) {
  test::TempEnv env;
  const HookCommands commands{.relay = hook_program_command()};
  Json file = Json::parse(installed_text(commands, ".claude"));
  // The entry is still ours, so the count stays 14, but a Stop hook limited to Bash leaves the
  // event missing.
  file["hooks"]["Stop"][0]["matcher"] = "Bash";
  test::write_file(env.home() / ".claude" / "settings.json", file.dump());
  auto row = account_hook_status(env.home(), ".claude", commands);
  EXPECT_EQ(row.ours, 14);
  EXPECT_EQ(row.missingEvents, std::vector<std::string>{"Stop"});
}

TEST(HookStatus, ReportAndAgentSummary) {
  test::TempEnv env;
  test::write_file(env.home() / ".claude" / "settings.json",
                   R"({"statusLine": {"type": "command", "command": "\"/x/nubix-hook\" --statusline"},
                       "hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "bravik-hook.exe SessionStart"}]}]}})");
  test::write_file(hook_exe_path(), "#!/bin/sh\n");
  HooksStatus report = hooks_status_report(Settings{});
  // The default Settings passed in don't decide this; the statusLine command in the account's file
  // does.
  EXPECT_TRUE(report.planRelayInstalled);
  EXPECT_TRUE(report.hookReady);
  EXPECT_EQ(report.hookPath, hook_exe_path().string());
  // The account's only hook is an old-style SessionStart command, which doesn't make a full
  // install.
  EXPECT_FALSE(report.installed);
  ASSERT_EQ(report.accounts.size(), 1u);
  EXPECT_FALSE(report.error);
  EXPECT_EQ(to_json(report).begin().key(), "installed");

  Json agents = agent_hooks_status(env.home(), {{"codex", true}, {"cursor", false}});
  // cursor comes out true although false is passed for it, so the flag passed in is not the answer
  // by itself.
  EXPECT_EQ(agents, Json::parse(R"({"integration_claude":true,"agent_codex":true,"agent_cursor":true})"));
}
