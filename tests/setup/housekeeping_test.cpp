// Start-up housekeeping on real files in a private set of folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/agents/claude_accounts.h"
#include "app/agents/claude_hooks.h"
#include "app/bridge/bridge_launch.h"
#include "app/foundation/paths.h"
#include "app/foundation/settings.h"
#include "app/shell/housekeeping.h"
#include "app/speech/models.h"
#include "platform/autostart.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

std::string log_text() { return test::read_file(local_data_dir() / "nubix.log"); }

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(InstallHookProgram, CopiesTheFirstCandidateThatExists) {
  test::TempEnv env;
  const fs::path missing = env.root() / "app/nubix-hook";
  const fs::path shipped = env.root() / "hook/nubix-hook";
  test::write_file(shipped, "#!/bin/sh\necho hook\n");
  install_hook_program({missing, shipped});
  EXPECT_EQ(test::read_file(hook_exe_path()), "#!/bin/sh\necho hook\n");
  EXPECT_EQ(hook_exe_path(), local_data_dir() / "bin/nubix-hook");
  EXPECT_EQ(log_text().find("nubix-hook"), std::string::npos) << log_text();

  // A newer build replaces the copy on the next start.
  test::write_file(shipped, "#!/bin/sh\necho newer hook\n");
  fs::last_write_time(shipped, fs::last_write_time(shipped) + std::chrono::seconds(5));
  install_hook_program({missing, shipped});
  EXPECT_EQ(test::read_file(hook_exe_path()), "#!/bin/sh\necho newer hook\n");
}

TEST(InstallHookProgram, NoCandidateIsOneLineListingEveryPlace) {
  test::TempEnv env;
  const fs::path a = env.root() / "a/nubix-hook", b = env.root() / "b/nubix-hook";
  install_hook_program({a, b});
  EXPECT_NE(log_text().find(" nubix-hook not found \u2014 Claude Code hooks cannot work. Looked in: " + a.string() +
                            ", " + b.string() + "\n"),
            std::string::npos)
      << log_text();
  EXPECT_FALSE(fs::exists(hook_exe_path()));

  install_hook_program({});
  EXPECT_NE(log_text().find("Claude Code hooks cannot work. Looked in: \n"), std::string::npos) << log_text();
}

TEST(InstallHookProgram, AFailedCopyIsReportedAndNoLaterCandidateIsTried) {
  test::TempEnv env;
  const fs::path unusable = env.root() / "first/nubix-hook";  // a folder: it exists, but no copy can be made
  fs::create_directories(unusable);
  const fs::path good = env.root() / "second/nubix-hook";
  test::write_file(good, "hook");
  install_hook_program({unusable, good});
  EXPECT_FALSE(fs::exists(hook_exe_path()));
  EXPECT_NE(log_text().find("could not update " + hook_exe_path().string() + ": "), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("; Claude Code hooks cannot work\n"), std::string::npos) << log_text();

  // With a copy in place, the old one keeps working meanwhile.
  test::write_file(hook_exe_path(), "old hook");
  install_hook_program({unusable, good});
  EXPECT_EQ(test::read_file(hook_exe_path()), "old hook");
  EXPECT_NE(log_text().find("; the old relay runs meanwhile\n"), std::string::npos) << log_text();
}

TEST(InstallHookProgram, CandidatesAreTheProgramFolderThenTheBuildTree) {
  EXPECT_TRUE(hook_program_candidates(std::nullopt).empty());
  EXPECT_EQ(hook_program_candidates(fs::path("/opt/nubix")),
            (std::vector<fs::path>{"/opt/nubix/nubix-hook", "/opt/nubix/../hook/nubix-hook"}));
}

TEST(RemoveUpdateLeftovers, OnlyFoldersWithTheExactPrefixGo) {
  test::TempEnv env;
  const fs::path temp = env.root() / "tmp";
  struct Case {
    std::string name;
    bool folder;
    bool removed;
  } cases[] = {
      {"nubix-update-0.6.0", true, true},  {"nubix-update-", true, true},    {"Nubix-update-0.6.0", true, false},
      {"nubix-update", true, false},       {"nubix-update-x.zip", false, false}, {"other", true, false},
  };
  for (const auto& c : cases) {
    if (c.folder)
      test::write_file(temp / c.name / "inner/file", "x");
    else
      test::write_file(temp / c.name, "x");
  }
  // A link named like a leftover is not followed into its target.
  fs::create_directories(env.root() / "kept");
  fs::create_directory_symlink(env.root() / "kept", temp / "nubix-update-link");

  remove_update_leftovers(temp);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(temp / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::exists(env.root() / "kept"));

  remove_update_leftovers(env.root() / "no such folder");  // silently nothing
}

TEST(RemoveSaveLeftovers, RemovesOnlyTheTemporariesOfEndedSaves) {
  test::TempEnv env;
  // A process that has ended (and been reaped): its pid names nothing now.
  const pid_t ended = test::spawn({"/bin/true"});
  ASSERT_GT(ended, 0);
  ASSERT_TRUE(test::wait_exit(ended, std::chrono::seconds(60)));
  const std::string gone = std::to_string(ended);
  const std::string alive = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  struct Case {
    fs::path path;
    bool removed;
    bool fresh = false;  // written just now, as a writer this start cannot see would have
  } cases[] = {
      {data_dir() / ("settings.json.bravik-" + gone), true},
      {local_data_dir() / ("recap.json.bravik-" + gone), true},
      {local_data_dir() / ("recap.json.bravik-" + gone + "-3"), true},
      {local_data_dir() / "Flow" / ("prefs.json.bravik-" + gone + "-0"), true},
      {local_data_dir() / "Notes" / "n1" / ("note.json.bravik-" + gone + "-0"), true},
      {local_data_dir() / "Notes" / "n1" / ("note.json.bravik-" + own + "-0"), false},
      // The login entry's, the bridge home's, the GL record's and a speech model set's folders.
      {platform::autostart_file("app.nubix.test").parent_path() / ("x.desktop.bravik-" + gone + "-0"), true},
      {platform::autostart_file("app.nubix.test").parent_path() / ("other.desktop.tmp-" + gone), false},
      {bridge_home() / ("vigia.json.bravik-" + gone + "-0"), true},
      {local_data_dir() / "webkit" / ("gl-renderer.bravik-" + gone + "-0"), true},
      {model_dir("whisper") / ("model.onnx.bravik-" + gone + "-1"), true},
      {model_dir("whisper") / ("model.onnx.bravik-" + alive + "-1"), false},
      {data_dir() / ("settings.json.bravik-" + alive), false},  // a save still running elsewhere
      {data_dir() / ("settings.json.bravik-" + own), false},    // our own
      {data_dir() / ("settings.json.bravik-" + gone + "x"), false},
      {data_dir() / ("settings.json.bravik-"), false},
      {data_dir() / ("settings.json.corrupt-20260101-000000"), false},
      {data_dir() / "sub" / ("settings.json.bravik-" + gone), false},  // only the folders themselves
      {env.root() / ("settings.json.bravik-" + gone), false},          // not our folder
      {data_dir() / ("whatsapp.json.bravik-" + gone + "-0"), false, true},
      {local_data_dir() / "Flow" / ("history.json.bravik-" + gone + "-2"), false, true},
  };
  const auto old = fs::file_time_type::clock::now() - kSaveLeftoverAge - std::chrono::seconds(5);
  for (const auto& c : cases) {
    test::write_file(c.path, "{}");
    if (!c.fresh) fs::last_write_time(c.path, old);
  }
  fs::create_directories(data_dir() / ("folder.bravik-" + gone));

  remove_save_leftovers();
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
  EXPECT_TRUE(fs::exists(data_dir() / ("folder.bravik-" + gone)));
  EXPECT_EQ(count(log_text(), "removed what unfinished saves left behind: "), 1u) << log_text();
  EXPECT_EQ(count(log_text(), ".bravik-" + gone), 9u) << log_text();

  remove_save_leftovers();  // nothing left: nothing logged
  EXPECT_EQ(count(log_text(), "removed what unfinished saves left behind: "), 1u);
}

class PhoneWaiter : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(env.root() / "ponte/hook.js", "// bridge\n");
    test::write_file(env.root() / "node", "#!/bin/sh\n");
    settings.ponteDir = (env.root() / "ponte").string();
    settings.nodePath = (env.root() / "node").string();
    commands = hook_commands(settings);
    ASSERT_TRUE(commands.waiter) << commands.error.value_or("");
  }

  fs::path settings_file(const std::string& account) { return env.home() / account / "settings.json"; }
  // The account's settings.json as an install with these commands writes it.
  void install(const std::string& account, const HookCommands& with) {
    auto planned = hook_plan_transform(std::nullopt, with, account, env.home(), true, false);
    ASSERT_TRUE(planned);
    test::write_file(settings_file(account), *planned->new_content);
  }
  size_t backups(const std::string& account) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(env.home() / account))
      n += e.path().filename().string().starts_with("settings.json.bak-");
    return n;
  }

  test::TempEnv env;
  Settings settings;
  HookCommands commands;
};

TEST_F(PhoneWaiter, PutsTheWaiterBackOnlyWhereOurInstallLostIt) {
  install(".claude", commands);                                         // complete
  install(".claude-2", HookCommands{.relay = commands.relay});          // lost the waiter
  test::write_file(settings_file(".claude-3"), "{\"hooks\": {}}\n");    // never chosen by the user
  const std::string intact = test::read_file(settings_file(".claude"));

  check_phone_waiter(settings);

  const std::string log = log_text();
  EXPECT_EQ(count(log, "had lost the iPhone waiter"), 1u) << log;
  EXPECT_NE(log.find("hooks: .claude-2 had lost the iPhone waiter or the photo folders; put them back"),
            std::string::npos)
      << log;
  EXPECT_NE(test::read_file(settings_file(".claude-2")).find("EsperarRecado"), std::string::npos);
  EXPECT_EQ(backups(".claude-2"), 1u);
  EXPECT_EQ(test::read_file(settings_file(".claude")), intact);
  EXPECT_EQ(backups(".claude"), 0u);
  EXPECT_EQ(test::read_file(settings_file(".claude-3")), "{\"hooks\": {}}\n");
  EXPECT_EQ(backups(".claude-3"), 0u);

  // Once complete, a second start finds nothing to do.
  check_phone_waiter(settings);
  EXPECT_EQ(count(log_text(), "had lost the iPhone waiter"), 1u);
}

TEST_F(PhoneWaiter, AFileItCannotReadIsReportedPerAccount) {
  install(".claude", HookCommands{.relay = commands.relay});
  test::write_file(settings_file(".claude-2"), "{ not json");
  check_phone_waiter(settings);
  EXPECT_NE(log_text().find("hooks: .claude-2: the iPhone waiter could not be checked or put back ("), std::string::npos)
      << log_text();
  EXPECT_EQ(test::read_file(settings_file(".claude-2")), "{ not json");
  EXPECT_NE(log_text().find("hooks: .claude had lost the iPhone waiter"), std::string::npos) << log_text();
}

TEST_F(PhoneWaiter, WithoutABridgeNothingIsLookedAt) {
  install(".claude", HookCommands{.relay = commands.relay});
  const std::string before = test::read_file(settings_file(".claude"));
  check_phone_waiter(Settings{});
  EXPECT_EQ(test::read_file(settings_file(".claude")), before);
  EXPECT_EQ(log_text(), "");
}

}  // namespace
