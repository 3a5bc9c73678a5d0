// The six JSON agents' entries and the generated plugins against golden files: each fixture is
// installed (golden/<name>.install.*) and the installed text removed again (golden/<name>.remove.*),
// byte for byte. Run with NUBIX_UPDATE_GOLDEN=1 to rewrite the expected files after a deliberate
// change, then read the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/agents/agent_entries.h"
#include "app/agents/agent_plugins.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// The tests below spell this path out in their expected strings, and it is written into the
// generated text as well, so a change here has to reach those strings and the golden files too.
const fs::path kHook = "/opt/nubix/bin/nubix-hook";

// NUBIX_GOLDEN_DIR has to be set before the tests run: getenv answers null for an unset variable,
// and a path can't be built from null.
fs::path golden_dir() { return std::getenv("NUBIX_GOLDEN_DIR"); }

// A fixture that isn't there comes back as nullopt, which the edits take as "no file yet". An
// empty file would be a different input: text that is there but has no content.
std::optional<std::string> input_of(const std::string& file) {
  const fs::path p = golden_dir() / file;
  if (!fs::exists(p)) return std::nullopt;
  return test::read_file(p);
}

// In update mode this writes the text and returns before comparing, so such a run proves nothing
// about the output; only a second run without the variable does.
void expect_golden(const std::string& file, const std::optional<std::string>& produced) {
  const fs::path expected = golden_dir() / file;
  if (std::getenv("NUBIX_UPDATE_GOLDEN")) {
    // With nothing produced, no file is written, and a golden file from an earlier run stays as it
    // was.
    if (produced) test::write_file(expected, *produced);
    return;
  }
  // ASSERT leaves only this helper, not the calling test, which goes on with its next step. It has
  // to come before the dereference below.
  ASSERT_TRUE(produced) << file << ": the file would be removed";
  EXPECT_EQ(*produced, test::read_file(expected)) << file;
}

// json_agent_edit returns a function from the current text, or nullopt for no file, to the
// outcome, so these tests need no agent files on disk. The last argument is the name an error uses
// for the file, which is why the refusals below read "the file isn't valid JSON".
std::expected<EditOutcome, std::string> run(HookAgent agent, bool install, const std::optional<std::string>& text) {
  return json_agent_edit(agent, kHook, install, "the file")(text);
}

}  // namespace

TEST(AgentEntries, InstallAndRemoveMatchTheGoldenFiles) {
  struct Case {
    const char* name;  // golden/<name>.in.json; absent: no file
    HookAgent agent;
  };
  for (const Case& c : {Case{"gemini", HookAgent::gemini}, Case{"gemini-fresh", HookAgent::gemini},
                        Case{"muse", HookAgent::muse}, Case{"muse-fresh", HookAgent::muse},
                        Case{"cursor", HookAgent::cursor}, Case{"codex", HookAgent::codex},
                        Case{"codex-fresh", HookAgent::codex}, Case{"copilot", HookAgent::copilot},
                        Case{"antigravity", HookAgent::antigravity}}) {
    // Adds the fixture's name to each failure in this round, including those raised inside
    // expect_golden, which knows only the file.
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    auto installed = run(c.agent, true, input_of(name + ".in.json"));
    ASSERT_TRUE(installed) << installed.error();
    expect_golden(name + ".install.json", installed->new_content);

    // The removal works on the text the install has just produced, not on a file written by hand,
    // so the two directions are checked against each other: whatever install writes, removal has
    // to recognise.
    auto removed = run(c.agent, false, installed->new_content);
    ASSERT_TRUE(removed) << removed.error();
    expect_golden(name + ".remove.json", removed->new_content);

    // Installing again changes nothing: every own element is stripped before the new one goes in.
    auto again = run(c.agent, true, installed->new_content);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->new_content, installed->new_content);
    // old_side has to be the input itself and not a reformatted copy. With new_content equal to it
    // as well, both sides match and nothing shows as changed.
    EXPECT_EQ(again->old_side, *installed->new_content) << "an unchanged file keeps its bytes";
  }
}

TEST(AgentEntries, CopilotLegacyFileKeepsOnlyForeignEntries) {
  // Unlike json_agent_edit, this edit takes neither a direction nor a hook path: it gets only a
  // name and the current text, and new entries are not its job.
  auto out = legacy_copilot_edit("bravik.json")(input_of("copilot-legacy.in.json"));
  ASSERT_TRUE(out) << out.error();
  expect_golden("copilot-legacy.out.json", out->new_content);

  // Only the program's entries and "version": the file goes; a missing one stays missing.
  auto only_ours = legacy_copilot_edit("bravik.json")(std::string(
      R"({"version": 1, "hooks": {"sessionStart": [{"bash": "\"/x/bravik-hook\" --agent copilot sessionStart"}]}})"));
  ASSERT_TRUE(only_ours);
  // A new_content of nullopt means that no file should be there afterwards, which is different
  // from a file with empty content.
  EXPECT_FALSE(only_ours->new_content);
  auto missing = legacy_copilot_edit("bravik.json")(std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->new_content);
  // For a missing file the old side is the empty string, so a comparison has text on that side
  // even though there was no file.
  EXPECT_EQ(missing->old_side, "");
}

TEST(AgentEntries, CopilotRemovalDropsAFileLeftWithOnlyItsVersion) {
  auto installed = run(HookAgent::copilot, true, std::nullopt);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->old_side, "");
  auto removed = run(HookAgent::copilot, false, installed->new_content);
  ASSERT_TRUE(removed);
  // Once the entries are out, only "version" would be left, and that alone doesn't keep the file
  // alive. Gemini's settings file, in the next test, ends as an empty object instead.
  EXPECT_FALSE(removed->new_content);
}

TEST(AgentEntries, RemovingTheLastHooksMovesTheLastKeyIntoTheirPlace) {
  auto installed = run(HookAgent::gemini, true, std::nullopt);
  ASSERT_TRUE(installed);
  // The entries come from a real install, so the removal below is sure to meet the form it has to
  // recognise.
  const Json ours = Json::parse(*installed->new_content)["hooks"];
  // Json keeps keys in the order they were added, so the order can be checked: hooks, ui, auth,
  // tail. Removing the first puts the last into its slot, which gives tail, ui, auth, and not ui,
  // auth, tail.
  Json root = Json::object();
  root["hooks"] = ours;
  root["ui"] = 1;
  root["auth"] = 2;
  root["tail"] = 3;
  auto removed = run(HookAgent::gemini, false, root.dump());
  ASSERT_TRUE(removed);
  // The input was dumped on one line, but a file that does change is written anew with two spaces
  // of indent and a final newline.
  EXPECT_EQ(*removed->new_content, "{\n  \"tail\": 3,\n  \"ui\": 1,\n  \"auth\": 2\n}\n");

  // A file that held only our hooks is left as an empty object, never removed.
  Json only = Json::object();
  only["hooks"] = ours;
  auto emptied = run(HookAgent::gemini, false, only.dump());
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->new_content, "{}\n");
}

TEST(AgentEntries, RefusalsNameWhatIsWrong) {
  struct Case {
    HookAgent agent;
    bool install;
    const char* text;
    const char* error;
  };
  // A "hooks" value of the wrong type is refused in both directions. A wrong type under a single
  // event is refused on install, which needs an array to add to, while removal can pass over it.
  for (const Case& c : {
           Case{HookAgent::gemini, true, R"({"hooks": []})", "\"hooks\" has an unexpected type"},
           Case{HookAgent::cursor, false, R"({"hooks": []})", "\"hooks\" has an unexpected type"},
           Case{HookAgent::copilot, false, R"({"hooks": 3})", "\"hooks\" has an unexpected type"},
           Case{HookAgent::muse, true, R"({"hooks": {"Stop": "x"}})", "\"hooks\".\"Stop\" has an unexpected type"},
           Case{HookAgent::codex, true, R"({"hooks": {"Stop": "x"}})", "\"hooks\".\"Stop\" has an unexpected type"},
           Case{HookAgent::antigravity, true, R"({"nubix": {"Stop": [{"command": "mine"}]}})",
                "A hook group named \"nubix\" that Nubix did not write is already there"},
           Case{HookAgent::gemini, true, "{ not json", "the file isn't valid JSON"},
           Case{HookAgent::codex, false, "[1, 2]", "the file isn't a JSON object"},
       }) {
    auto out = run(c.agent, c.install, std::string(c.text));
    // This has to stop the test on success, because error() may only be called on a result that
    // holds an error.
    ASSERT_FALSE(out) << c.text;
    EXPECT_NE(out.error().find(c.error), std::string::npos) << out.error();
  }
  // On removal an event value that is no array is left alone.
  auto kept = run(HookAgent::codex, false, std::string(R"({"hooks": {"Stop": "x"}})"));
  ASSERT_TRUE(kept) << kept.error();
  // The text comes back with its own spacing on one line. Had it been parsed and written again, it
  // would be spread over several lines, so this also shows that an edit with nothing to remove
  // leaves the formatting alone.
  EXPECT_EQ(kept->new_content, R"({"hooks": {"Stop": "x"}})");
  // A foreign "nubix" group survives removal.
  const std::string foreign = R"({"nubix": {"Stop": [{"command": "mine"}]}})";
  // Install refuses this same group, as it needs the name for its own; removal needs nothing from
  // it and passes it through without an error.
  auto left = run(HookAgent::antigravity, false, foreign);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->new_content, foreign);
}

TEST(AgentEntries, OwnEntriesAreRecognisedByProgramNameAndAgentId) {
  struct Case {
    const char* command;
    const char* id;
    bool own;
  };
  // Two things must hold together: the program is nubix-hook or bravik-hook, with or without .exe,
  // and the id after --agent is the one asked for. The third case has the right program but codex
  // where cursor is wanted, the fourth the right id but another program, and the fifth differs
  // only in upper case.
  for (const Case& c : {
           Case{"\"/a b/nubix-hook\" --agent cursor", "cursor", true},
           Case{"C:\\x\\bravik-hook.exe --agent gemini BeforeTool", "gemini", true},
           Case{"/usr/bin/nubix-hook --agent codex", "cursor", false},
           Case{"my-hook --agent cursor", "cursor", false},
           Case{"/usr/bin/Nubix-Hook --agent cursor", "cursor", false},
           // The form that steps aside when the hook program is gone, and foreign look-alikes.
           Case{"[ -x \"/a b/nubix-hook\" ] || exit 0; exec \"/a b/nubix-hook\" --agent gemini PreToolUse", "gemini", true},
           Case{"[ -x \"/a b/nubix-hook\" ] || exit 0; exec \"/a b/nubix-hook\" --agent copilot preToolUse", "copilot", true},
           Case{"[ -x \"/a b/nubix-hook\" ] || exit 0; exec \"/a b/nubix-hook\" --agent copilot preToolUse", "gemini", false},
           Case{"[ -x /usr/bin/my-hook ] || exit 0; exec /usr/bin/my-hook --agent gemini PreToolUse", "gemini", false},
           Case{"[ -x \"/a b/nubix-hook\" ] || exit 0; exec \"/a b/nubix-hook\"", "gemini", false},
       }) {
    EXPECT_EQ(own_agent_command(Json(c.command), c.id), c.own) << c.command;
  }
  // The value comes from a file that users can edit, so it may be of another type; a number is
  // simply not an own command.
  EXPECT_FALSE(own_agent_command(Json(42), "cursor"));

  // The group mixes an own command, a bare number and a foreign command. Only the first may go, so
  // [own, 7, mine] becomes [7, mine], and the number stays although it isn't a hook.
  const Json mixed = Json::parse(R"({"matcher": "*", "hooks": [{"command": "/x/nubix-hook --agent gemini Stop"}, 7,
                                    {"command": "mine"}]})");
  auto kept = strip_own_group(mixed, "gemini");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["hooks"].dump(), R"([7,{"command":"mine"}])");
  // Nullopt says that stripping emptied the group, so the caller can drop it whole instead of
  // leaving a matcher with no hooks.
  EXPECT_FALSE(strip_own_group(Json::parse(R"({"hooks": [{"command": "/x/nubix-hook --agent gemini"}]})"), "gemini"));
  const Json empty_group = Json::parse(R"({"matcher": "*", "hooks": []})");
  // A group that was empty beforehand lost nothing to the stripping, so it isn't reported as
  // emptied but comes back unchanged.
  EXPECT_EQ(strip_own_group(empty_group, "gemini"), empty_group);
  EXPECT_EQ(strip_own_group(Json("text"), "gemini"), Json("text"));
}

TEST(AgentEntries, CommandsQuoteTheHookPathForTheShellTheAgentsUse) {
  // Each odd character tests a quoting rule. Inside double quotes sh still expands $ and
  // backticks, so those need a backslash, while the apostrophe and the space don't. Inside
  // PowerShell's single quotes only the apostrophe is special, and it is doubled.
  const fs::path odd = "/home/it's me/$HOME/`x`/nubix-hook";
  auto out = run(HookAgent::codex, true, std::nullopt);
  ASSERT_TRUE(out);
  // Codex gets the plain command, without the check for the program that the Copilot entry below
  // starts with.
  EXPECT_EQ(Json::parse(*out->new_content)["hooks"]["Stop"][0]["hooks"][0]["command"],
            "\"/opt/nubix/bin/nubix-hook\" --agent codex");

  // Called directly because run() always passes kHook.
  auto copilot = json_agent_edit(HookAgent::copilot, odd, true, "f")(std::nullopt);
  ASSERT_TRUE(copilot);
  const Json entry = Json::parse(*copilot->new_content)["hooks"]["preToolUse"][0];
  EXPECT_EQ(entry["bash"], "[ -x \"/home/it's me/\\$HOME/\\`x\\`/nubix-hook\" ] || exit 0; "
                           "exec \"/home/it's me/\\$HOME/\\`x\\`/nubix-hook\" --agent copilot preToolUse");
  // The & is needed in PowerShell: a quoted string on its own would be a value, not a command to
  // run.
  EXPECT_EQ(entry["powershell"], "& '/home/it''s me/$HOME/`x`/nubix-hook' --agent copilot preToolUse");
}

// The agents run their commands with sh: the fail-open form runs the hook program, an odd path
// and all, with the agent's input; with the program gone it ends at once with 0 and prints nothing.
TEST(AgentEntries, TheFailOpenFormRunsTheProgramOrStepsAside) {
  test::TempEnv env;
  // These are folders literally named $HOME and `x`. If the quoting let the shell expand either
  // one, the path would lead elsewhere and the script would never be found.
  const fs::path dir = env.root() / "it's me" / "$HOME" / "`x`";
  const fs::path hook = dir / "nubix-hook";
  test::write_file(hook, "#!/bin/sh\nread -r input\necho \"$* $input\" > \"$(dirname \"$0\")/ran\"\n");
  // The command tests the program with -x, so without the execute bit it would step aside and the
  // first half of the test would fail.
  fs::permissions(hook, fs::perms::owner_all);
  const std::string command = fail_open_hook_command(hook, "--agent gemini PreToolUse");
  // The braces make the whole line one side of the pipe, so the hook started by exec still reads
  // the '{}' sent by echo. The pipe's exit status is that of this group, which is the value
  // returned here.
  const auto sh = [&](const std::string& line) {
    return test::wait_exit(test::spawn({"/bin/sh", "-c", "echo '{}' | { " + line + "; }"}), std::chrono::seconds(30));
  };
  EXPECT_EQ(sh(command), 0);
  EXPECT_EQ(test::read_file(dir / "ran"), "--agent gemini PreToolUse {}\n");

  // The record of the first run has to go too, or its presence below would look like a second run.
  fs::remove(dir / "ran");
  fs::remove(hook);
  EXPECT_EQ(sh(command), 0);
  EXPECT_FALSE(fs::exists(dir / "ran"));
  // The plain form, which the agents that report a failed hook and go on still get.
  EXPECT_EQ(sh(agent_hook_command(kAgentShellStyle, hook, "--agent codex")), 127);
}

TEST(GeneratedPlugins, TextsMatchTheGoldenFilesAndCarryTheMarker) {
  const auto opencode = generated_plugin_texts(HookAgent::opencode, kHook);
  const auto amp = generated_plugin_texts(HookAgent::amp, kHook);
  const auto hermes = generated_plugin_texts(HookAgent::hermes, kHook);
  ASSERT_EQ(opencode.size(), 1u);
  ASSERT_EQ(amp.size(), 1u);
  ASSERT_EQ(hermes.size(), 2u);
  expect_golden("opencode.js", opencode[0]);
  expect_golden("amp.ts", amp[0]);
  expect_golden("hermes__init__.py", hermes[0]);
  expect_golden("hermes-plugin.yaml", hermes[1]);
  // The Hermes manifest is left out of this loop because its marker stands in the description,
  // checked after the loop, and not necessarily on the first line.
  for (const auto& text : {opencode[0], amp[0], hermes[0]}) {
    const std::string first_line = text.substr(0, text.find('\n'));
    EXPECT_NE(first_line.find("generated by Nubix"), std::string::npos) << first_line;
    // The match begins at the space before the equals sign, so "nubix-hook" starts 19 characters
    // in: four for the space, equals sign, space and quote, and 15 for "/opt/nubix/bin/".
    // Searching on from hook + 20 starts one letter past that, so only a second mention could be
    // found.
    const size_t hook = text.find(" = \"/opt/nubix/bin/nubix-hook\"");
    ASSERT_NE(hook, std::string::npos);
    EXPECT_EQ(text.find("nubix-hook\"", hook + 20), std::string::npos) << "the path appears once";
    EXPECT_EQ(text.find("{HOOK}"), std::string::npos);
  }
  EXPECT_NE(hermes[1].find("description: Nubix island integration — generated by Nubix\n"), std::string::npos);
  // Codex is set up through its JSON file, so asking for its plugin gives an empty list and no
  // error.
  EXPECT_TRUE(generated_plugin_texts(HookAgent::codex, kHook).empty());
}

TEST(GeneratedPlugins, HookPathBecomesAStringLiteral) {
  EXPECT_EQ(hook_path_literal("/home/it's Zoë/nubix-hook"), "\"/home/it's Zoë/nubix-hook\"");
  EXPECT_EQ(hook_path_literal("/a\\b\"c\n\x01/nubix-hook"), "\"/a\\\\b\\\"c\\n\\u0001/nubix-hook\"");
  // The byte 0xff can't occur in UTF-8, so the path has no faithful literal, and the result is an
  // empty string literal that still parses.
  EXPECT_EQ(hook_path_literal(std::string("/bad\xff/nubix-hook")), "\"\"");
}

TEST(GeneratedPlugins, EditsTouchOnlyOwnUtf8Files) {
  const std::string fresh = "// new — generated by Nubix\n";
  struct Case {
    std::optional<std::string> current;
    bool install;
    bool ok;
    std::optional<std::string> next;  // when ok
    const char* error;                // when not
  };
  // Ownership hangs on the marker alone. The legacy text was edited by the user after it was
  // generated and is still replaced, while a file without a marker is refused in both directions.
  const std::string own = "// old — generated by Nubix\nold\n";
  const std::string legacy_own = "// generated by Bravik\nedited by the user\n";
  for (const Case& c : {
           Case{std::nullopt, true, true, fresh, ""},
           Case{std::nullopt, false, true, std::nullopt, ""},
           Case{own, true, true, fresh, ""},
           Case{own, false, true, std::nullopt, ""},
           Case{legacy_own, true, true, fresh, ""},
           Case{std::string("export default 1;\n"), true, false, {}, "nubix.ts wasn't written by Nubix"},
           Case{std::string("export default 1;\n"), false, false, {}, "nubix.ts wasn't written by Nubix"},
           Case{std::string("generated by Nubix \xff\n"), true, false, {}, "nubix.ts isn't UTF-8 text"},
       }) {
    auto out = generated_file_edit("nubix.ts", fresh, c.install)(c.current);
    // Each case says whether it expects success, and only then may the code below choose between
    // error() and the outcome.
    ASSERT_EQ(out.has_value(), c.ok) << (out ? "" : out.error());
    if (!c.ok) {
      EXPECT_NE(out.error().find(c.error), std::string::npos) << out.error();
      continue;
    }
    EXPECT_EQ(out->new_content, c.next);
    // A missing file counts as empty text on the old side, as in the JSON edits.
    EXPECT_EQ(out->old_side, c.current.value_or(""));
  }

  struct Legacy {
    std::optional<std::string> current;
    bool removed;
  };
  // Clearing a legacy name is a side step of another edit, so a foreign file there isn't an error
  // as it is for generated_file_edit: the edit succeeds and keeps the file. Both markers, the
  // current and the older one, count as own.
  for (const Legacy& c : {Legacy{legacy_own, true}, Legacy{own, true}, Legacy{std::string("mine\n"), false}}) {
    auto out = legacy_plugin_edit("bravik.js")(c.current);
    ASSERT_TRUE(out);
    EXPECT_EQ(!out->new_content.has_value(), c.removed) << *c.current;
  }
  auto missing = legacy_plugin_edit("bravik.js")(std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->new_content);
  // Text that isn't UTF-8 is still refused, even though the marker can be found in it.
  EXPECT_FALSE(legacy_plugin_edit("bravik.js")(std::string("\xfe generated by Bravik")));
}
