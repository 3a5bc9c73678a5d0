// The effortless plugin: account states read from Claude Code's files, the patch script's report
// lines, and whole install runs with a fake `claude` (records its argv and CLAUDE_CONFIG_DIR and
// writes the files the real one would), a fake node and a patch script in a bridge folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/bridge/effortless.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// Drives the plugin code through its public calls: reading account states, parsing patch reports,
// and whole install runs. The fixture builds a temporary home whose account folders hold plugin
// files, then puts fake programs on PATH and in the settings. A run makes the fake claude write
// the files that the state reader looks at, and the fake node runs a script that appends the
// marker to the hook files. Tests then compare the returned rows and the logs. State lives on disk
// under the temporary root, so a later run in the same test sees what earlier ones left behind.
constexpr const char* kMarker = "// bravik-ponte:v10";

// The real claude writes these files; this one does the same after logging "<config dir>|<argv>".
// A file "fail-<step>" in its folder makes that step (marketplace, install, enable) fail.
constexpr const char* kFakeClaude = R"SH(#!/bin/sh
d=$(dirname "$0")
printf '%s|%s\n' "${CLAUDE_CONFIG_DIR-unset}" "$*" >> "$d/claude.log"
[ -f "$d/fail-$2" ] && { echo "claude broke" >&2; exit 1; }
case "$2 $3" in
  "marketplace add") mkdir -p "$CLAUDE_CONFIG_DIR/plugins"
    echo '{"effortless":{"source":"x"}}' > "$CLAUDE_CONFIG_DIR/plugins/known_marketplaces.json" ;;
  "install effortless@effortless") p="$CLAUDE_CONFIG_DIR/cache/effortless"; mkdir -p "$p/hooks" "$CLAUDE_CONFIG_DIR/plugins"
    echo "export {}" > "$p/hooks/register.tsx"
    printf '{"plugins":{"effortless@effortless":[{"scope":"user","version":"1.2.3","installPath":"%s"}]}}' "$p" \
      > "$CLAUDE_CONFIG_DIR/plugins/installed_plugins.json" ;;
  "enable --help") if [ -f "$d/help" ]; then cat "$d/help"; else echo "Options:  --scope <scope>  where"; fi ;;
  "enable effortless@effortless") echo '{"enabledPlugins":{"effortless@effortless":true}}' > "$CLAUDE_CONFIG_DIR/settings.json" ;;
esac
)SH";

// Node stand-in: logs "<cwd>|<CLAUDE_CONFIG_DIR or unset>|<argv>", then runs the "script" with sh.
constexpr const char* kFakeNode = R"SH(#!/bin/sh
printf '%s|%s|%s\n' "$PWD" "${CLAUDE_CONFIG_DIR-unset}" "$*" >> "$(dirname "$0")/node.log"
exec /bin/sh "$@"
)SH";

// The patch script: marks every account's hook file that the fake install made and reports it;
// a file "report" beside it replaces the report.
constexpr const char* kPatchScript = R"SH(
for hook in "$HOME"/.claude*/cache/effortless/hooks/register.tsx; do
  [ -f "$hook" ] || continue
  grep -q 'bravik-ponte:v10' "$hook" || echo '// bravik-ponte:v10' >> "$hook"
  account=$(basename "$(dirname "$(dirname "$(dirname "$(dirname "$hook")")")")")
  [ -f report ] || echo "$account 1.2.3 ok"
done
[ -f report ] && cat report
exit 0
)SH";

// The mode bits matter because the fakes are started as programs in their own right. The patch
// script needs none, since the fake node hands it to /bin/sh as an argument.
void write_exec(const fs::path& path, const std::string& text) {
  test::write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// Each test gets its own temporary root, fake programs and settings. A test first shapes the
// accounts with account() and installed(), optionally drops control files such as "help",
// "fail-install" or "report" beside the fakes, then calls run() and reads the logs. The settings
// are a member, so a test can change the bridge folder or the node path between two runs.
class Effortless : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = env.root() / "bin";
    bridge = env.root() / "ponte";
    write_exec(bin / "claude", kFakeClaude);
    write_exec(bin / "node", kFakeNode);
    test::write_file(bridge / "effortless-patch.js", kPatchScript);
    // The fake folder comes first so that its claude is the one found. The system folders must
    // stay on the list, as the fake scripts call dirname, mkdir, cat, grep and basename.
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    // A wrong value planted on purpose. The claude log must show the account's folder in its place
    // and the node log must show "unset", so a run that merely passed the variable on would be
    // caught by either log.
    env.set("CLAUDE_CONFIG_DIR", "/somewhere/else");
    settings.ponteDir = bridge.string();
    settings.nodePath = (bin / "node").string();
  }

  fs::path home() const { return env.home(); }
  // A bare folder with no plugin files, which the state reader reports as "missing".
  void account(const std::string& name) { fs::create_directories(home() / name); }
  // An account with the plugin installed at `version` (enabled unless told), hook file unpatched.
  void installed(const std::string& name, bool enabled = true, const std::string& version = "1.2.3") {
    // The patch script looks for hooks under this same cache/effortless path and climbs four
    // folders from register.tsx to get the account name, so the depth here has to stay in step
    // with that script.
    const fs::path p = home() / name / "cache/effortless";
    test::write_file(p / "hooks/register.tsx", "export {}\n");
    test::write_file(home() / name / "plugins/installed_plugins.json",
                     R"({"plugins":{"effortless@effortless":[{"scope":"user","version":")" + version +
                         R"(","installPath":")" + p.string() + R"("}]}})");
    // With the marketplace already known, a run skips the "marketplace add" command for this
    // account; the command counts in the tests below rely on that.
    test::write_file(home() / name / "plugins/known_marketplaces.json", R"({"effortless":{}})");
    // A disabled account gets no settings.json at all, rather than one that says false.
    if (enabled) test::write_file(home() / name / "settings.json", R"({"enabledPlugins":{"effortless@effortless":true}})");
  }
  // Reads the log beside the fake in bin. The fake logs into the folder it was started from, so a
  // copy placed elsewhere leaves this file untouched.
  std::string claude_log() const { return test::read_file(bin / "claude.log"); }
  std::string node_log() const { return test::read_file(bin / "node.log"); }
  std::string app_log() const { return test::read_file(env.local() / "Nubix" / "nubix.log"); }
  // Passes the settings as they are at the time of the call. The source is what ends up after
  // "marketplace add" on the command line; an empty one means the build has none.
  auto run(const std::vector<std::string>& accounts, const std::string& source = "tester/effortless") {
    return effortless_install_run(accounts, settings, source);
  }

  test::TempEnv env;
  fs::path bin, bridge;
  Settings settings;
};

// Builds an expected row. Version and error left out mean that the row must have none, not that
// they go unchecked.
EffortlessState row(const std::string& account, const std::string& state, std::optional<std::string> version = std::nullopt,
                    std::optional<std::string> error = std::nullopt) {
  return {account, state, std::move(version), std::move(error)};
}

// Writes one account per case and reads them all in one call, so the test covers the order of the
// rows as well as their content.
TEST_F(Effortless, StatesFromTheAccountFiles) {
  const fs::path h = home();
  const auto plugins = [&](const std::string& a) { return h / a / "plugins/installed_plugins.json"; };
  const auto hook_dir = env.root() / "hookdir";
  // The marker sits in the middle of the second line with text on both sides: it must be found
  // anywhere in the file, not just on a line of its own.
  test::write_file(hook_dir / "hooks/register.tsx", "import x;\nconst y = 1; " + std::string(kMarker) + " trailing\n");
  // No scope here, so an entry without one must still be accepted when no entry has the scope
  // "user".
  const std::string entry = R"({"version":"2.0.0","installPath":")" + hook_dir.string() + R"("})";
  const std::string enabled = R"({"enabledPlugins":{"effortless@effortless":true}})";
  // An empty string means that the file is not written at all. That keeps an absent file
  // (".claude" is "missing") apart from a blank one (".claude-1" is an error).
  struct Case {
    std::string account, installed_plugins, settings_json;
    EffortlessState expected;
  };
  // The rows are in the order the reader must return them: by number, so .claude-10 comes after
  // .claude-9 and not after .claude-1, with .claude-chat last. Checks go step by step and an error
  // keeps what was already read: .claude-9 has no installPath but still reports 3.1.0. The
  // disabled .claude-5 points at a hook path that isn't there and gets no error, because the hook
  // matters only once the plugin is enabled.
  const std::vector<Case> cases = {
      {".claude", "", "", row(".claude", "missing")},
      {".claude-1", " \n\t\r\f", "", row(".claude-1", "error", std::nullopt, invalid_field_error(plugins(".claude-1"), "root"))},
      {".claude-2", R"({"plugins":[]})", "", row(".claude-2", "error", std::nullopt, invalid_field_error(plugins(".claude-2"), "plugins"))},
      {".claude-3", R"({"plugins":{"effortless@effortless":[]}})", "", row(".claude-3", "missing")},
      {".claude-4", R"({"plugins":{"effortless@effortless":{}}})", "",
       row(".claude-4", "error", std::nullopt, invalid_field_error(plugins(".claude-4"), "effortless@effortless"))},
      // The entry with scope "user" wins; a settings.json of blanks counts as empty.
      {".claude-5", R"({"plugins":{"effortless@effortless":[{"scope":"project","version":"1.0.0","installPath":"/x"},)"
                        R"({"scope":"user","version":"2.0.0","installPath":"/y"}]}})",
       "  \n", row(".claude-5", "disabled", "2.0.0")},
      {".claude-6", R"({"plugins":{"effortless@effortless":[)" + entry + "]}}",
       R"({"enabledPlugins":{"effortless@effortless":"true"}})", row(".claude-6", "disabled", "2.0.0")},
      {".claude-7", R"({"plugins":{"effortless@effortless":[)" + entry + "]}}", enabled, row(".claude-7", "patched", "2.0.0")},
      {".claude-8", R"({"plugins":{"effortless@effortless":[{"version":"","installPath":"/y"}]}})", enabled,
       row(".claude-8", "error", std::nullopt, invalid_field_error(plugins(".claude-8"), "version"))},
      {".claude-9", R"({"plugins":{"effortless@effortless":[{"version":"3.1.0"}]}})", enabled,
       row(".claude-9", "error", "3.1.0", invalid_field_error(plugins(".claude-9"), "installPath"))},
      {".claude-10", R"({"plugins":{"effortless@effortless":[)" + entry + "]}}", R"({"enabledPlugins":[]})",
       row(".claude-10", "error", "2.0.0", invalid_field_error(h / ".claude-10/settings.json", "enabledPlugins"))},
      {".claude-11", R"({"plugins":{"effortless@effortless":[{"version":"1.0.0","installPath":"/nowhere"}]}})", enabled,
       row(".claude-11", "error", "1.0.0", read_error_text("/nowhere/hooks/register.tsx", "No such file or directory"))},
      {".claude-chat", R"({"other":1})", "", row(".claude-chat", "missing")},
  };
  for (const auto& c : cases) {
    account(c.account);
    if (!c.installed_plugins.empty()) test::write_file(plugins(c.account), c.installed_plugins);
    if (!c.settings_json.empty()) test::write_file(h / c.account / "settings.json", c.settings_json);
  }
  // Kept out of the table because its error holds the JSON parser's own wording, of which only a
  // part is compared. The plugin entry is good, so the version 2.0.0 must survive the broken
  // settings.json.
  test::write_file(h / ".claude-12/plugins/installed_plugins.json", R"({"plugins":{"effortless@effortless":[)" + entry + "]}}");
  test::write_file(h / ".claude-12/settings.json", "{not json");
  // A folder whose name doesn't start with .claude must not become a row; the size check below
  // would see it.
  test::write_file(h / "not-an-account/settings.json", "{}");

  auto states = effortless_states(h);
  ASSERT_TRUE(states) << states.error();
  // Thirteen cases and .claude-12 give fourteen rows.
  ASSERT_EQ(states->size(), cases.size() + 1);
  size_t i = 0;
  for (const auto& c : cases) {
    // .claude-12 sorts before .claude-chat, so the walk stops here with i at 12, the index of the
    // row checked by hand below.
    if (c.account == ".claude-chat") break;
    EXPECT_EQ((*states)[i], c.expected) << c.account << ": " << (*states)[i].error.value_or("");
    ++i;
  }
  EXPECT_EQ((*states)[i].account, ".claude-12");
  EXPECT_EQ((*states)[i].state, "error");
  EXPECT_EQ((*states)[i].version, "2.0.0");
  EXPECT_NE((*states)[i].error->find("settings.json isn't valid JSON"), std::string::npos) << *(*states)[i].error;
  EXPECT_EQ(states->back(), cases.back().expected);
  // Compares the text, so the order of the keys counts too: account, state, version, error. Index
  // 9 is .claude-9, a row that has both a version and an error.
  EXPECT_EQ(effortless_state_json(cases[9].expected).dump(),
            R"({"account":".claude-9","state":"error","version":"3.1.0","error":")" +
                invalid_field_error(plugins(".claude-9"), "installPath") + R"("})");
}

// Feeds raw script output to the parser, without files or processes. The result is either the list
// of failures or one error that names the offending line.
TEST(EffortlessReport, Lines) {
  struct Case {
    std::string output;
    std::vector<PatchFailure> failures;
    std::string invalid;  // the line named by the invalid-line text
  };
  // Lines are trimmed, and those that don't start with an account name are noise. Success is "ok"
  // or the two-word phrase with "tinha"; the first of those two words alone is invalid. "erro"
  // must be a whole word, so "errors" is refused. With no text after "erro" the whole line becomes
  // the message, and the version is absent when "erro" directly follows the account. One invalid
  // line rejects the whole report, even after a good failure line.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"\n  .claude ok  \n.claude-2 1.2.3 ok\n.claude-3 j\xC3\xA1 tinha\nnoise line\n", {}, ""},
      {".claude-2 1.2.3 erro hook missing \n", {{".claude-2", "1.2.3", "Effortless patch failed: hook missing"}}, ""},
      {".claude erro", {{".claude", std::nullopt, "Effortless patch failed: .claude erro"}}, ""},
      {".claude-2 1.2.3 erro", {{".claude-2", "1.2.3", "Effortless patch failed: .claude-2 1.2.3 erro"}}, ""},
      {".claude-2 1.2.3 erro\tboom", {{".claude-2", "1.2.3", "Effortless patch failed: boom"}}, ""},
      {".claude erro x\n.claude-2 ok fine\n", {}, ".claude-2 ok fine"},
      {".claude-2 1.2.3 errors\n", {}, ".claude-2 1.2.3 errors"},
      {".claude-2 1.2.3 j\xC3\xA1\n", {}, ".claude-2 1.2.3 j\xC3\xA1"},
      {".claude-2\n", {}, ".claude-2"},
      {".claude-2 1.2.3\n", {}, ".claude-2 1.2.3"},
  };
  for (const auto& c : cases) {
    auto read = read_patch_report(c.output);
    if (c.invalid.empty()) {
      ASSERT_TRUE(read) << c.output << read.error();
      EXPECT_EQ(*read, c.failures) << c.output;
    } else {
      ASSERT_FALSE(read) << c.output;
      // The message quotes the line without its line break.
      EXPECT_EQ(read.error(), "Effortless patch returned an invalid line: " + c.invalid);
    }
  }
}

// The full path from an empty account folder to a patched plugin, then the same request again on
// the finished result.
TEST_F(Effortless, InstallsEnablesAndPatchesOneAccount) {
  account(".claude");
  account(".claude-2");
  auto result = run({".claude-2"});
  ASSERT_TRUE(result) << result.error();
  // The result lists every account in the home, not just the one asked for; .claude keeps its
  // "missing" state.
  EXPECT_EQ(effortless_states_json(*result),
            Json::parse(R"([{"account":".claude","state":"missing","version":null,"error":null},)"
                        R"({"account":".claude-2","state":"patched","version":"1.2.3","error":null}])"));
  const std::string dir = (home() / ".claude-2").string();
  // The exact text fixes the order of the commands as well: marketplace, install, the probe of the
  // enable help, then enable. The fake's help mentions --scope, so the last command carries it.
  EXPECT_EQ(claude_log(), dir + "|plugin marketplace add tester/effortless --scope user\n" + dir +
                              "|plugin install effortless@effortless --scope user\n" + dir + "|plugin enable --help\n" +
                              dir + "|plugin enable effortless@effortless --scope user\n");
  // Node runs the script by its absolute path, in the bridge folder, without CLAUDE_CONFIG_DIR.
  EXPECT_EQ(node_log(), bridge.string() + "|unset|" + (bridge / "effortless-patch.js").string() + "\n");

  // Again: already patched, so nothing but the marketplace check, and the patch once more.
  fs::remove(bin / "claude.log");
  result = run({".claude-2"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)[1], row(".claude-2", "patched", "1.2.3"));
  EXPECT_EQ(claude_log(), "");
  const std::string nodes = node_log();
  // The node log was not removed between the runs, so two lines mean one patch call per run.
  EXPECT_EQ(std::count(nodes.begin(), nodes.end(), '\n'), 2);
}

// Tells apart what fails the run as a whole (an unknown account, no claude program) and what ends
// up in one account's row (no marketplace source).
TEST_F(Effortless, RefusalsEndTheRunBeforeAnyCommand) {
  account(".claude");
  // Installed but disabled, so a run for it would need the enable command. An empty log therefore
  // does show that nothing was started.
  installed(".claude-2", false);
  // No names: the current states, nothing run.
  auto states = run({});
  ASSERT_TRUE(states) << states.error();
  EXPECT_EQ(*states, (std::vector{row(".claude", "missing"), row(".claude-2", "disabled", "1.2.3")}));

  // One unknown name refuses the whole request, although the valid .claude-2 comes first.
  auto unknown = run({".claude-2", ".claude-9"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown Claude Code account: .claude-9");
  EXPECT_NE(app_log().find("effortless: Unknown Claude Code account: .claude-9"), std::string::npos);

  // Takes the fake's folder off PATH, so that the lookup on PATH fails and the home has no other
  // copy yet.
  env.set("PATH", "/usr/bin:/bin");
  auto no_tool = run({".claude-2"});
  ASSERT_FALSE(no_tool);
  EXPECT_EQ(no_tool.error(), "Claude Code was not found. Install it, or put the claude command on PATH.");
  // ~/.local/bin/claude is the next place.
  write_exec(home() / ".local/bin/claude", kFakeClaude);
  EXPECT_TRUE(run({".claude-2"}));
  // Still empty after the successful run, since that run used the copy under ~/.local/bin and
  // logged beside it.
  EXPECT_EQ(claude_log(), "");
  EXPECT_NE(test::read_file(home() / ".local/bin/claude.log").find("plugin enable effortless@effortless --scope user"),
            std::string::npos);

  // Without the build's marketplace owner the add step fails and says so; nothing is run.
  fs::remove(home() / ".claude/plugins/known_marketplaces.json");
  // The run itself succeeds here; the missing source shows up as the account's error.
  auto no_source = run({".claude"}, "");
  ASSERT_TRUE(no_source) << no_source.error();
  EXPECT_EQ((*no_source)[0], row(".claude", "error", std::nullopt,
                                 "Effortless command failed: no marketplace source in this build"));
}

// Four accounts in one run, each with its own fate: a failed install, two plain enables, and an
// unreadable plugin list. A failure in one must not stop those after it.
TEST_F(Effortless, FailuresStayWithTheirAccount) {
  account(".claude");
  installed(".claude-1", false);
  installed(".claude-2", false);
  test::write_file(home() / ".claude-3/plugins/installed_plugins.json", "  ");
  // The probe finds no --scope: it runs once, and both enables go without it.
  test::write_file(bin / "help", "Usage: claude plugin enable <plugin>\n");
  // The fake compares its second argument with this name, so "plugin install" prints to stderr and
  // exits with 1, while "marketplace add" before it still works.
  test::write_file(bin / "fail-install", "");
  auto result = run({".claude", ".claude-1", ".claude-2", ".claude-3"});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->size(), 4u);
  EXPECT_EQ((*result)[0].state, "error");
  EXPECT_TRUE((*result)[0].error->starts_with("Effortless command failed: ")) << *(*result)[0].error;
  // What the command wrote to stderr has to reach the user in the row's error.
  EXPECT_NE((*result)[0].error->find("claude broke"), std::string::npos);
  EXPECT_EQ((*result)[1], row(".claude-1", "patched", "1.2.3"));
  EXPECT_EQ((*result)[2], row(".claude-2", "patched", "1.2.3"));
  EXPECT_EQ((*result)[3], row(".claude-3", "error", std::nullopt,
                              invalid_field_error(home() / ".claude-3/plugins/installed_plugins.json", "root")));
  const std::string log = claude_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << log;  // add, install, probe, enable, enable
  // The line break right after the plugin name shows that no --scope followed.
  EXPECT_NE(log.find("|plugin enable effortless@effortless\n"), std::string::npos) << log;
  // Searches from one character past the first hit, so finding nothing means a single probe for
  // both accounts.
  EXPECT_EQ(log.find("--help", log.find("--help") + 1), std::string::npos) << log;
  EXPECT_EQ(log.find(".claude-3|"), std::string::npos) << "an account in error gets no command";
}

// How the report and the hook files together decide a row: a reported failure overrides a marker
// that is there, and a clean report doesn't make up for a marker that is missing.
TEST_F(Effortless, PatchOutcomes) {
  installed(".claude");
  installed(".claude-2");
  installed(".claude-4");
  test::write_file(home() / ".claude-3/plugins/installed_plugins.json", "[]");
  // An "erro" for a patched account counts; for another account or version it is only logged.
  test::write_file(bridge / "report",
                   ".claude 1.2.3 erro could not write\n.claude-2 9.9.9 erro wrong version\n.claude-4 erro\n"
                   ".claude-3 erro elsewhere\n");
  auto result = run({".claude", ".claude-2", ".claude-3"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)[0], row(".claude", "error", "1.2.3", "Effortless patch failed: could not write"));
  // The report speaks of 9.9.9 while 1.2.3 is installed, so the failure isn't counted against this
  // account.
  EXPECT_EQ((*result)[1], row(".claude-2", "patched", "1.2.3"));
  EXPECT_EQ((*result)[2].state, "error");
  EXPECT_EQ((*result)[3], row(".claude-4", "patched", "1.2.3")) << "patched, but not asked for: untouched";
  const std::string log = app_log();
  // In these log lines a "?" takes the place of a version the report didn't give.
  EXPECT_NE(log.find("effortless: .claude-2 9.9.9: not part of this setup: Effortless patch failed: wrong version"), std::string::npos);
  EXPECT_NE(log.find("effortless: .claude-4 ?: not part of this setup: Effortless patch failed: .claude-4 erro"), std::string::npos);
  // .claude-3 was asked for, but its own error kept it off the patch list, so the report line
  // doesn't concern this run either.
  EXPECT_NE(log.find("effortless: .claude-3 ?: not part of this setup:"), std::string::npos);

  // An invalid line: every account on the patch list gets the text; a patch that left the marker
  // out fails verification.
  test::write_file(bridge / "report", ".claude ok fine\n");
  installed(".claude-5");
  result = run({".claude-5"});
  ASSERT_TRUE(result);
  // The bad line names .claude, yet .claude-5 gets the error: an unreadable report says nothing
  // reliable about any account. Index 4 follows from the accounts made so far, .claude and -2 to
  // -5.
  EXPECT_EQ((*result)[4], row(".claude-5", "error", "1.2.3", "Effortless patch returned an invalid line: .claude ok fine"));
  test::write_file(bridge / "report", "");
  // Exits with success and touches no hook, so the failure can come only from reading the hook
  // file again after the patch.
  test::write_file(bridge / "effortless-patch.js", "exit 0\n");
  installed(".claude-6");
  result = run({".claude-6"});
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)[5], row(".claude-6", "error", "1.2.3", "Effortless verification failed for .claude-6: unpatched"));
  EXPECT_NE(app_log().find("effortless: Effortless verification failed for .claude-6: unpatched"), std::string::npos);
}

// Covers what must hold before the script can start: a bridge folder, a script in it and a node
// that is a file. A lack of any of these becomes an error in the rows waiting for the patch, not a
// failure of the run.
TEST_F(Effortless, PatchPrerequisites) {
  installed(".claude");
  test::write_file(home() / ".claude-2/plugins/installed_plugins.json", "{");
  struct Case {
    std::string ponte, node, error;
  };
  // A folder where the node program should be: the path exists but can't be run.
  fs::create_directories(env.root() / "folder-node");
  const std::vector<Case> cases = {
      {"", (bin / "node").string(), "Effortless patch unavailable: the bridge is not configured."},
      {(env.root() / "nowhere").string(), (bin / "node").string(),
       read_error_text(env.root() / "nowhere/effortless-patch.js", "No such file or directory")},
      {bridge.string(), (env.root() / "folder-node").string(),
       "Bridge disabled: " + (env.root() / "folder-node").string() + " is not a file."},
  };
  // The cases can share one account because the patch doesn't run in any of them, so the hook
  // stays unmarked and .claude needs the patch again each time.
  for (const auto& c : cases) {
    settings.ponteDir = c.ponte;
    settings.nodePath = c.node;
    auto result = run({".claude", ".claude-2"});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)[0], row(".claude", "error", "1.2.3", c.error)) << c.ponte;
    EXPECT_EQ((*result)[1].state, "error");
    EXPECT_NE((*result)[1].error->find("isn't valid JSON"), std::string::npos) << "keeps its own outcome";
  }
  // The script itself fails.
  settings.ponteDir = bridge.string();
  // The last case left the node path on a folder; without this the script would not start and the
  // error would be a different one.
  settings.nodePath = (bin / "node").string();
  test::write_file(bridge / "effortless-patch.js", "echo nope >&2; exit 2\n");
  auto result = run({".claude"});
  ASSERT_TRUE(result);
  // A failing script gets the same prefix as a failing claude command, with its stderr text in the
  // message.
  EXPECT_TRUE((*result)[0].error->starts_with("Effortless command failed: ")) << *(*result)[0].error;
  EXPECT_NE((*result)[0].error->find("nope"), std::string::npos);
}

}  // namespace
