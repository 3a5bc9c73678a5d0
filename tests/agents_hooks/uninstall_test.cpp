// Removal of every hook this program wrote: in-process for the combined error text, and through
// the real `nubix --uninstall-hooks` (no display) for its exit codes, its message and the backups.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "app/agents/agent_hooks.h"
#include "app/agents/claude_accounts.h"
#include "app/agents/claude_hooks.h"
#include "app/agents/uninstall.h"
#include "app/foundation/config_file.h"
#include "app/foundation/paths.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// Lays out accounts and agent files in a temporary home, removes the hooks, then inspects the
// files and counts the ".bak-" copies beside them. The install helpers use the preview-then-commit
// calls, and removal runs either through uninstall_hooks(), which returns nullopt or one combined
// error text, or through the built program in a child process that inherits the environment.
// Counting returns 0 when the parent folder is missing, so it also works for files that were never
// written. Installing over an existing file can leave a backup too, so counts have to allow for
// the setup steps.
size_t backups_of(const fs::path& file) {
  size_t n = 0;
  if (!fs::exists(file.parent_path())) return 0;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(file.filename().string() + ".bak-")) ++n;
  return n;
}

class Uninstall : public ::testing::Test {
 protected:
  fs::path settings_of(const std::string& account) { return account_settings_path(env.home(), account); }

  // Installs the Claude Code hooks into one account the way the hub does.
  void install_account(const std::string& account) {
    fs::create_directories(env.home() / account);
    const HookCommands commands{.relay = hook_program_command()};
    const auto edits = settings_json_write(env.home(), settings_of(account), account, commands, true, false);
    // Preview and commit must get the same edits, since the fingerprint passed to the commit was
    // taken from them.
    auto preview = preview_config_edits(edits);
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_TRUE(commit_config_edits(edits, preview->fingerprint));
  }
  void install_agent(std::string_view agent) {
    auto preview = preview_agent_hooks(agent, true);
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_TRUE(apply_agent_hooks(agent, true, preview->fingerprint));
  }
  // Searches the raw text, so a leftover is found under whatever key it sits.
  bool mentions_hook(const fs::path& file) { return test::read_file(file).find("nubix-hook") != std::string::npos; }

  // Runs the real program with this test's environment and no display.
  std::pair<int, std::string> run_nubix() {
    // Needs NUBIX_BINARY_DIR to be set: a std::string can't be built from the null pointer getenv
    // returns otherwise.
    const std::string program = std::string(std::getenv("NUBIX_BINARY_DIR")) + "/app/nubix";
    FILE* p = popen(("env -u DISPLAY -u WAYLAND_DISPLAY " + program + " --uninstall-hooks 2>&1").c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    char buf[1024];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = pclose(p);
    // The wait status is decoded here, so callers compare plain exit codes. -1 covers a failed
    // popen and a shell that did not exit normally.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  test::TempEnv env;
};

}  // namespace

TEST_F(Uninstall, NothingInstalledIsSuccess) {
  fs::create_directories(env.home() / ".claude");
  // A hook entry with somebody else's command: removal must neither report it nor rewrite the
  // file, hence zero backups below.
  test::write_file(env.home() / ".codex/hooks.json", R"({"hooks": {"Stop": [{"hooks": [{"command": "x"}]}]}})");
  EXPECT_EQ(uninstall_hooks(), std::nullopt);
  EXPECT_EQ(backups_of(env.home() / ".codex/hooks.json"), 0u);
}

TEST_F(Uninstall, CleansWhatItCanAndReportsEveryFailure) {
  // .claude: hooks and our status line over the user's own; .claude-2: unreadable JSON.
  fs::create_directories(env.home() / ".claude");
  Json root = Json::object();
  root["model"] = "opus";
  // The status line in the settings is ours, while the user's own is kept in
  // statusline-previous.json beside the hook program. Uninstalling has to put the second in place
  // of the first.
  root["statusLine"] = Json{{"type", "command"}, {"command", hook_command_line("--statusline")}};
  root["theme"] = "dark";
  test::write_file(settings_of(".claude"), root.dump(2));
  test::write_file(hook_exe_path().parent_path() / "statusline-previous.json",
                   R"({"type": "command", "command": "~/bin/line.sh"})");
  install_account(".claude");
  // Taken after the install so that only the backups made by the removal are counted.
  const size_t installed_backups = backups_of(settings_of(".claude"));
  test::write_file(settings_of(".claude-2"), "{ not json");
  install_agent("codex");
  install_agent("hermes");
  // An OpenCode plugin whose marker line was edited away but that still runs the hook program.
  const fs::path opencode = env.home() / ".config/opencode/plugins/nubix.js";
  test::write_file(opencode, "const HOOK = \"/x/nubix-hook\";\n");

  auto error = uninstall_hooks();
  ASSERT_TRUE(error);
  // The backup name ends in a part that changes from run to run, so only the text up to ".bak-" is
  // compared.
  const std::string expected_start = "Applied accounts: .claude\nBackups: " + settings_of(".claude").string() + ".bak-";
  EXPECT_TRUE(error->starts_with(expected_start)) << *error;
  EXPECT_NE(error->find("\n.claude-2: settings.json isn't valid JSON"), std::string::npos) << *error;
  // Together with starts_with above, this pins the order of the text: applied accounts, then
  // failed accounts, then agents. One failure doesn't stop the others from being cleaned.
  EXPECT_TRUE(error->ends_with("\nOpenCode: " + opencode.string() +
                               " mentions nubix-hook but can't be read as a config"))
      << *error;

  const Json cleaned = Json::parse(test::read_file(settings_of(".claude")));
  // Only our entries were in it, so the whole "hooks" key goes instead of staying behind empty.
  EXPECT_FALSE(cleaned.contains("hooks")) << cleaned.dump();
  EXPECT_EQ(cleaned["statusLine"], Json::parse(R"({"type": "command", "command": "~/bin/line.sh"})"));
  // The saved status line is used up by the restore and must not linger.
  EXPECT_FALSE(fs::exists(hook_exe_path().parent_path() / "statusline-previous.json"));
  EXPECT_EQ(backups_of(settings_of(".claude")), installed_backups + 2) << "hooks, then status line";
  EXPECT_EQ(test::read_file(settings_of(".claude-2")), "{ not json");
  EXPECT_FALSE(mentions_hook(env.home() / ".codex/hooks.json"));
  // The install created this file from nothing and had nothing to back up, so the single copy
  // comes from the removal.
  EXPECT_EQ(backups_of(env.home() / ".codex/hooks.json"), 1u);
  EXPECT_FALSE(fs::exists(env.home() / ".hermes/plugins/nubix/__init__.py"));
  EXPECT_EQ(backups_of(env.home() / ".hermes/plugins/nubix/plugin.yaml"), 1u);
  // A file that is reported as unreadable must also keep its content.
  EXPECT_EQ(test::read_file(opencode), "const HOOK = \"/x/nubix-hook\";\n");
}

TEST_F(Uninstall, LeavesAStatusLineTheUserSetSince) {
  fs::create_directories(env.home() / ".claude");
  // The command isn't ours, so the file must stay identical byte for byte, formatting included,
  // with no backup made.
  const std::string mine = R"({"statusLine": {"type": "command", "command": "~/bin/mine.sh"}})";
  test::write_file(settings_of(".claude"), mine);
  EXPECT_EQ(uninstall_hooks(), std::nullopt);
  EXPECT_EQ(test::read_file(settings_of(".claude")), mine);
  EXPECT_EQ(backups_of(settings_of(".claude")), 0u);
}

TEST_F(Uninstall, ReportsAgentFilesItCannotRead) {
  // Root reads every file: a folder where the file should be is what cannot be read.
  fs::create_directories(env.home() / ".cursor/hooks.json");
  auto error = uninstall_hooks();
  ASSERT_TRUE(error);
  // The whole text is compared, which also shows that no other agent or account added a line.
  EXPECT_EQ(*error, "Cursor Agent: can't read " + (env.home() / ".cursor/hooks.json").string() + ": Is a directory");
}

TEST_F(Uninstall, RealProgramExitCodesAndBackups) {
  if (!fs::exists(fs::path(std::getenv("NUBIX_BINARY_DIR")) / "app/nubix")) GTEST_SKIP() << "nubix is not built";
  fs::create_directories(env.home() / ".claude");
  // With nothing installed the program exits with 0 and prints nothing.
  auto [clean_code, clean_out] = run_nubix();
  EXPECT_EQ(clean_code, 0) << clean_out;
  EXPECT_EQ(clean_out, "");

  install_account(".claude");
  install_agent("cursor");
  // Valid JSON but not an object, which gets a different message from the syntax error in the test
  // above.
  test::write_file(settings_of(".claude-3"), "[]");
  auto [code, out] = run_nubix();
  // One failing account is enough for exit code 1, even though .claude and Cursor were cleaned in
  // the same run.
  EXPECT_EQ(code, 1) << out;
  EXPECT_TRUE(out.starts_with("could not uninstall Claude Code hooks: Applied accounts: .claude\n")) << out;
  EXPECT_NE(out.find("\n.claude-3: settings.json isn't a JSON object"), std::string::npos) << out;
  // The message goes to the log as well as to the output.
  EXPECT_NE(test::read_file(local_data_dir() / "nubix.log").find("could not uninstall Claude Code hooks: "),
            std::string::npos);
  EXPECT_FALSE(mentions_hook(settings_of(".claude")));
  // .claude had no settings.json before install_account, so this one backup is from the uninstall.
  EXPECT_EQ(backups_of(settings_of(".claude")), 1u);
  EXPECT_FALSE(mentions_hook(env.home() / ".cursor/hooks.json"));
  EXPECT_EQ(backups_of(env.home() / ".cursor/hooks.json"), 1u);
  EXPECT_EQ(backups_of(settings_of(".claude-3")), 0u);

  // Once the broken account is fixed the next run succeeds and changes nothing more.
  test::write_file(settings_of(".claude-3"), "{}");
  auto [again, again_out] = run_nubix();
  EXPECT_EQ(again, 0) << again_out;
  // Still one: a run that finds nothing to remove doesn't rewrite the file.
  EXPECT_EQ(backups_of(settings_of(".claude")), 1u);
}
