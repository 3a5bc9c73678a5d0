// The agent table and the preview/apply flow on real files in a private home folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "app/agents/agent_hooks.h"
#include "app/agents/agent_plugins.h"
#include "app/agents/claude_accounts.h"
#include "app/agents/uninstall.h"
#include "app/foundation/paths.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// Counts the files in the same folder whose name is this file's name followed by ".bak-" and any
// ending, so hooks.json.bak-1 would count for hooks.json. The file itself needn't exist any more,
// which lets the tests ask after a removal.
size_t backups_next_to(const fs::path& file) {
  size_t n = 0;
  // Without this check the directory iterator would throw for a folder that was never created.
  if (!fs::exists(file.parent_path())) return 0;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(file.filename().string() + ".bak-")) ++n;
  return n;
}

std::string log_text() { return test::read_file(local_data_dir() / "nubix.log"); }

class AgentHooks : public ::testing::Test {
 protected:
  // Preview then apply with the preview's own fingerprint; the backups text.
  std::string install(std::string_view agent, bool install = true) {
    auto preview = preview_agent_hooks(agent, install);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a string. The line below therefore leaves by hand before the preview is used.
    EXPECT_TRUE(preview) << preview.error();
    if (!preview) return "";
    auto applied = apply_agent_hooks(agent, install, preview->fingerprint);
    EXPECT_TRUE(applied) << applied.error();
    // An empty answer can mean a failed apply or one that made no backups; only the failure
    // recorded above tells them apart.
    return applied.value_or("");
  }
  fs::path home() const { return env.home(); }

  // The test framework builds a new fixture for each test, so every test starts with its own
  // environment and sees no files from another.
  test::TempEnv env;
};

}  // namespace

TEST(AgentTargets, IdsResolveExactlyInListingOrder) {
  std::vector<std::string> ids;
  for (HookAgent a : kAgentListingOrder) ids.emplace_back(agent_id(a));
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "copilot", "muse", "gemini", "antigravity", "cursor", "opencode",
                                           "amp", "hermes"}));
  for (HookAgent a : kAgentListingOrder) EXPECT_EQ(agent_by_id(agent_id(a)), a);
  // The lookup doesn't trim or fold case: "Codex", " codex" and "codex " all fail, as does the
  // empty string. Claude isn't in this table, so its name is unknown here too.
  for (const char* bad : {"Codex", " codex", "codex ", "", "claude"}) {
    auto found = agent_by_id(bad);
    ASSERT_FALSE(found) << bad;
    EXPECT_EQ(found.error(), std::string("Unknown agent \"") + bad + "\".");
  }
  for (HookAgent a : kAgentListingOrder) {
    // Only these three answer approvals; an agent added to the listing has to be placed on one
    // side of this line.
    EXPECT_EQ(agent_answers_approvals(a), a == HookAgent::codex || a == HookAgent::copilot || a == HookAgent::muse);
    EXPECT_FALSE(agent_restart_note(a).empty());
  }
}

TEST(AgentTargets, FilesLieUnderTheHomeFolder) {
  const fs::path home = "/h";
  // The folder is joined as given and not made absolute, so "." stays at the front. These calls
  // only work out paths, which is why the made-up /h does.
  EXPECT_EQ(agent_hook_files(HookAgent::codex, "."), std::vector<fs::path>{"./.codex/hooks.json"});
  EXPECT_EQ(agent_hook_files(HookAgent::antigravity, home), std::vector<fs::path>{"/h/.gemini/config/hooks.json"});
  EXPECT_EQ(agent_hook_files(HookAgent::muse, home), std::vector<fs::path>{"/h/.config/muse/settings.json"});
  // The Python file comes before the manifest, the same order in which generated_plugin_texts
  // gives their contents.
  EXPECT_EQ(agent_hook_files(HookAgent::hermes, home),
            (std::vector<fs::path>{"/h/.hermes/plugins/nubix/__init__.py", "/h/.hermes/plugins/nubix/plugin.yaml"}));
  EXPECT_EQ(legacy_agent_hook_files(HookAgent::copilot, home),
            std::vector<fs::path>{"/h/.copilot/hooks/bravik.json"});
  EXPECT_EQ(legacy_agent_hook_files(HookAgent::amp, home), std::vector<fs::path>{"/h/.config/amp/plugins/bravik.ts"});
  for (HookAgent a : {HookAgent::gemini, HookAgent::antigravity, HookAgent::cursor, HookAgent::codex, HookAgent::muse})
    EXPECT_TRUE(legacy_agent_hook_files(a, home).empty());
}

TEST_F(AgentHooks, ListHasNineRowsAndFollowsTheFiles) {
  auto rows = list_agent_hooks();
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows.front().id, "codex");
  EXPECT_EQ(rows.back().id, "hermes");
  // An agent with two files still has one path field, with the paths separated by a newline.
  EXPECT_EQ(rows.back().path, (home() / ".hermes/plugins/nubix/__init__.py").string() + "\n" +
                                  (home() / ".hermes/plugins/nubix/plugin.yaml").string());
  for (const auto& r : rows) {
    EXPECT_FALSE(r.installed) << r.id;
    // No hook program exists yet, so no row is ready. Writing the file further down turns
    // hookReady on for all nine at once, whether or not their hooks are installed.
    EXPECT_FALSE(r.hookReady) << r.id;
  }
  const Json row = to_json(rows.front());
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  // The comparison is between lists, so the order of the keys is checked along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "installed", "path", "hookReady", "approvals", "note"}));

  test::write_file(hook_exe_path(), "#!/bin/sh\n");
  // One unreadable settings file must not spoil the list: the Gemini row stays, as not installed,
  // and the other rows are still right.
  test::write_file(home() / ".gemini/settings.json", "{ broken");
  install("codex");
  install("hermes");
  for (const auto& r : list_agent_hooks()) {
    EXPECT_TRUE(r.hookReady) << r.id;
    EXPECT_EQ(r.installed, r.id == "codex" || r.id == "hermes") << r.id;
  }
  // The broken Gemini file refuses the preview with the editor's parse message.
  auto preview = preview_agent_hooks("gemini", true);
  ASSERT_FALSE(preview);
  EXPECT_NE(preview.error().find("isn't valid JSON"), std::string::npos) << preview.error();
}

TEST_F(AgentHooks, CopilotInstallMovesTheLegacyFileInOneCommit) {
  const fs::path legacy = home() / ".copilot/hooks/bravik.json";
  // The entry points to /old/bravik-hook, not to this build's program. It counts as own by the
  // program's name and the agent id, whatever folder it was installed in.
  test::write_file(legacy, R"({"version": 1, "hooks": {"agentStop": [{"type": "command", "bash": "\"/old/bravik-hook\" --agent copilot agentStop"}]}})");
  EXPECT_TRUE(agent_hooks_installed(HookAgent::copilot, home())) << "the legacy file counts";

  auto preview = preview_agent_hooks("copilot", true);
  ASSERT_TRUE(preview) << preview.error();
  // The preview names both files, the new one first, so the single fingerprint and the single
  // apply below cover writing one and removing the other.
  EXPECT_EQ(preview->paths, (home() / ".copilot/hooks/nubix.json").string() + "\n" + legacy.string());
  EXPECT_NE(preview->diff.find("The file is removed."), std::string::npos) << preview->diff;
  auto backups = apply_agent_hooks("copilot", true, preview->fingerprint);
  ASSERT_TRUE(backups) << backups.error();
  EXPECT_FALSE(fs::exists(legacy));
  // The legacy file is removed only with a copy left beside it, and the answer text names that
  // copy.
  EXPECT_EQ(backups_next_to(legacy), 1u);
  EXPECT_NE(backups->find("bravik.json.bak-"), std::string::npos);
  EXPECT_TRUE(agent_hooks_installed(HookAgent::copilot, home()));
  const Json written = Json::parse(test::read_file(home() / ".copilot/hooks/nubix.json"));
  EXPECT_EQ(written["version"], 1);
  EXPECT_EQ(written["hooks"].size(), 8u);
}

// Builds before the form that steps aside when the hook program is gone wrote the plain command:
// those entries count as installed, an install puts the new form in their place (one per event,
// nothing doubled) and the uninstall takes them out.
TEST_F(AgentHooks, EntriesOfThePlainFormAreStillNubixs) {
  // The quotes are put on by hand without any escaping, so this equals the produced form only
  // while the path holds nothing that sh treats specially inside double quotes.
  const std::string plain = "\"" + hook_exe_path().string() + "\"";
  struct Case {
    const char* id;
    HookAgent agent;
    fs::path file;
    Json old;
  };
  // The command already contains quotes, so it goes through Json(...).dump() to become a properly
  // escaped JSON string before it is joined into the raw text.
  const Case cases[] = {
      {"gemini", HookAgent::gemini, home() / ".gemini/settings.json",
       Json::parse(R"({"theme": "Dracula", "hooks": {"BeforeTool": [{"matcher": "*", "hooks": [{"type": "command", "command": )" +
                   Json(plain + " --agent gemini PreToolUse").dump() + R"(, "timeout": 5000}]}]}})")},
      {"copilot", HookAgent::copilot, home() / ".copilot/hooks/nubix.json",
       Json::parse(R"({"version": 1, "hooks": {"preToolUse": [{"type": "command", "bash": )" +
                   Json(plain + " --agent copilot preToolUse").dump() + R"(, "timeoutSec": 10}]}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    test::write_file(c.file, c.old.dump(2));
    EXPECT_TRUE(agent_hooks_installed(c.agent, home()));

    install(c.id);
    const Json written = Json::parse(test::read_file(c.file));
    // Gemini puts its commands one level deeper, in a "hooks" array inside a matcher group, while
    // Copilot lists entries directly under the event. That is why the two need different paths
    // here and at the command below.
    const Json& tool = c.agent == HookAgent::gemini ? written["hooks"]["BeforeTool"] : written["hooks"]["preToolUse"];
    // One element and not two: the old entry was taken out before the new one went in. Had the
    // plain form not been recognised, both would be here and the hook would run twice.
    ASSERT_EQ(tool.size(), 1u) << written.dump(2);
    const Json& entry = c.agent == HookAgent::gemini ? tool[0]["hooks"][0]["command"] : tool[0]["bash"];
    // Only the beginning is compared, because what follows --agent differs between the two.
    EXPECT_TRUE(entry.get<std::string>().starts_with("[ -x " + plain + " ] || exit 0; exec " + plain + " --agent "))
        << entry;

    // Puts the plain form back, since the install above replaced it; otherwise the uninstall would
    // be tested only on the new form.
    test::write_file(c.file, c.old.dump(2));
    // Nullopt is the answer when the uninstall has no problem to report.
    EXPECT_EQ(uninstall_agent_hooks(c.agent, home(), hook_exe_path()), std::nullopt);
    EXPECT_FALSE(agent_hooks_installed(c.agent, home()));
    // The user's theme stays, and "hooks" goes completely once its last event is empty.
    if (c.agent == HookAgent::gemini) EXPECT_EQ(test::read_file(c.file), "{\n  \"theme\": \"Dracula\"\n}\n");
  }
}

TEST_F(AgentHooks, OpenCodeLegacyPluginCountsAndIsReplaced) {
  const fs::path legacy = home() / ".config/opencode/plugins/bravik.js";
  // The second line stands for an edit by the user. The marker on the first line is enough for the
  // file to count as installed and to be replaced, and the backup keeps the edit.
  test::write_file(legacy, "// Bravik plugin — generated by Bravik.\n// edited by hand\n");
  EXPECT_TRUE(agent_hooks_installed(HookAgent::opencode, home()));
  const std::string backups = install("opencode");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_NE(backups.find("bravik.js.bak-"), std::string::npos) << backups;
  const std::string written = test::read_file(home() / ".config/opencode/plugins/nubix.js");
  EXPECT_TRUE(has_generated_marker(written));
  // The path differs from run to run, so it is looked for in the quoted form that the generator
  // itself uses.
  EXPECT_NE(written.find(hook_path_literal(hook_exe_path())), std::string::npos);

  // A user's own plugin of that name is refused both ways and never changed.
  const fs::path amp = home() / ".config/amp/plugins/nubix.ts";
  test::write_file(amp, "export default function () {}\n");
  for (bool install : {true, false}) {
    auto refused = preview_agent_hooks("amp", install);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), amp.string() + " wasn't written by Nubix — Nubix has not touched it.");
  }
  EXPECT_EQ(test::read_file(amp), "export default function () {}\n");
}

TEST_F(AgentHooks, ApplyRefusesAFileChangedSinceThePreview) {
  const fs::path file = home() / ".codex/hooks.json";
  // The preview's fingerprint belongs to these two bytes. The later text has no hooks either, but
  // it is a different file, and that alone must stop the apply.
  test::write_file(file, "{}");
  auto preview = preview_agent_hooks("codex", true);
  ASSERT_TRUE(preview);
  test::write_file(file, R"({"hooks": {}})");
  auto applied = apply_agent_hooks("codex", true, preview->fingerprint);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), file.string() + " changed since the preview. Nothing was written — review the new diff.");
  EXPECT_EQ(test::read_file(file), R"({"hooks": {}})");
  // The fingerprint is compared before anything is touched, so a refused apply doesn't even leave
  // a backup.
  EXPECT_EQ(backups_next_to(file), 0u);
}

TEST_F(AgentHooks, RemovingWhatIsNotInstalledChangesNothing) {
  // The file is compact and holds only a foreign hook. If a removal with nothing to do still
  // reformatted it, the diff would have changed lines and the bytes compared at the end would
  // differ.
  test::write_file(home() / ".cursor/hooks.json", "{\"version\":1,\"hooks\":{\"stop\":[{\"command\":\"x\"}]}}");
  for (HookAgent a : kAgentListingOrder) {
    auto preview = preview_agent_hooks(agent_id(a), false);
    ASSERT_TRUE(preview) << agent_id(a) << ": " << preview.error();
    std::istringstream lines(preview->diff);
    // The diff may still contain headings or notes, so it isn't expected to be empty; it only may
    // not have a line that counts as a change.
    for (std::string line; std::getline(lines, line);)
      EXPECT_FALSE(is_change_line(line)) << agent_id(a) << ": " << preview->diff;
    auto applied = apply_agent_hooks(agent_id(a), false, preview->fingerprint);
    ASSERT_TRUE(applied) << applied.error();
    // An empty text says that no backup was made, as there was nothing to write.
    EXPECT_EQ(*applied, "");
  }
  EXPECT_EQ(test::read_file(home() / ".cursor/hooks.json"), "{\"version\":1,\"hooks\":{\"stop\":[{\"command\":\"x\"}]}}");
  // Removing hooks for an agent that was never set up must not create its folder on the way.
  EXPECT_FALSE(fs::exists(home() / ".codex"));
  EXPECT_FALSE(fs::exists(home() / ".hermes"));
}

// Every removed file leaves its backup beside it, so a plugin folder emptied by a removal still
// holds the backups and stays; only a folder left truly empty goes.
TEST_F(AgentHooks, HermesRemovalKeepsBackupsAndTidiesOnlyEmptyFolders) {
  const fs::path folder = home() / ".hermes/plugins/nubix";
  const fs::path legacy = home() / ".hermes/plugins/bravik";
  // Only one of the plugin's two files exists under the old name, so the install also has to cope
  // with a legacy manifest that isn't there.
  test::write_file(legacy / "__init__.py", "# generated by Bravik\n");
  install("hermes");
  EXPECT_FALSE(fs::exists(legacy / "__init__.py"));
  // This backup is why the old folder isn't expected to be gone at this point, although its plugin
  // file is.
  EXPECT_EQ(backups_next_to(legacy / "__init__.py"), 1u);
  EXPECT_TRUE(fs::exists(folder / "__init__.py"));
  EXPECT_TRUE(fs::exists(folder / "plugin.yaml"));

  install("hermes", false);
  EXPECT_FALSE(fs::exists(folder / "__init__.py"));
  EXPECT_FALSE(fs::exists(folder / "plugin.yaml"));
  EXPECT_EQ(backups_next_to(folder / "__init__.py"), 1u);
  EXPECT_EQ(backups_next_to(folder / "plugin.yaml"), 1u);

  // Clears the backups away and makes both folders again, now truly empty, so that
  // tidy_hermes_folders can be tested on its own.
  fs::remove_all(folder);
  fs::remove_all(legacy);
  fs::create_directories(folder);
  fs::create_directories(legacy);
  // With true, as after an install, only the legacy folder may go; the calls with false below may
  // take the current folder too.
  tidy_hermes_folders(home(), true);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(folder)) << "an install keeps its own folder";
  // One file of the user's is enough to keep the folder, even on removal.
  test::write_file(folder / "notes.txt", "mine");
  tidy_hermes_folders(home(), false);
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  fs::remove(folder / "notes.txt");
  tidy_hermes_folders(home(), false);
  EXPECT_FALSE(fs::exists(folder));
  // The tidying stops at the plugin's own folder: the parent stays, although it is empty by now.
  EXPECT_TRUE(fs::exists(home() / ".hermes/plugins"));
}

TEST_F(AgentHooks, ApplyCommandLogsWhatItDid) {
  // The install has to come first, so that the removal finds something to take out. Each round
  // asks for a new preview, because the first apply changes the file and with it the fingerprint.
  for (bool install : {true, false}) {
    auto preview = agent_hooks_preview_command("muse", install);
    ASSERT_TRUE(preview) << preview.error();
    std::vector<std::string> keys;
    for (auto it = preview->begin(); it != preview->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"diff", "backup", "path", "fingerprint"}));
    auto applied = agent_hooks_apply_command("muse", install, (*preview)["fingerprint"].get<std::string>());
    ASSERT_TRUE(applied) << applied.error();
    ASSERT_TRUE(applied->is_object());
    EXPECT_TRUE((*applied)["backups"].is_string());
    EXPECT_TRUE((*applied)["note"].is_string());
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("agent hooks installed for muse"), std::string::npos) << log;
  EXPECT_NE(log.find("agent hooks removed for muse"), std::string::npos) << log;
  // The id is matched exactly here as well, so the capital letter makes it an unknown agent, and
  // the error names it as it was given.
  auto unknown = agent_hooks_apply_command("Muse", true, "none");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown agent \"Muse\".");
}
