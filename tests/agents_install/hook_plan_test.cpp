// The hook plan against golden files: each input settings.json gives, byte for byte, the expected
// file. Run with NUBIX_UPDATE_GOLDEN=1 to rewrite the expected files after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/agents/claude_hooks.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// Feeds settings.json text through the hook transform and compares what comes back with golden
// files or with literals. A table of cases picks relay-only or relay-plus-waiter commands, an
// account, and the install and legacy flags; later tests call the transform, the waiter upgrade,
// the strip and the recognisers directly. The transform takes an optional string, so a missing
// settings.json is an empty optional, not empty text. Comparisons are on bytes, so key order,
// indentation and the final newline all count.
const HookCommands kNoBridge{.relay = "\"/opt/nubix/bin/nubix-hook\""};
const HookCommands kBridge{.relay = "\"/opt/nubix/bin/nubix-hook\"",
                           .waiter = "\"/usr/bin/node\" \"/opt/bridge/hook.js\" EsperarRecado"};
const fs::path kHome = "/home/me";

fs::path golden_dir() { return std::getenv("NUBIX_GOLDEN_DIR"); }

// An absent input becomes nullopt, which lets a case stand for an account without settings.json. A
// new case whose input file is misnamed therefore runs as a missing file.
std::optional<std::string> input_of(const std::string& name) {
  const fs::path p = golden_dir() / (name + ".in.json");
  if (!fs::exists(p)) return std::nullopt;
  return test::read_file(p);
}

// Update mode returns before any comparison, so such a run checks no text, and an empty result
// leaves the old expected file in place. Otherwise a failed ASSERT leaves only this helper; the
// calling test goes on.
void expect_golden(const std::string& name, const std::optional<std::string>& produced) {
  const fs::path expected = golden_dir() / (name + ".out.json");
  // Only the variable's presence is tested, so NUBIX_UPDATE_GOLDEN=0 rewrites the files too.
  if (std::getenv("NUBIX_UPDATE_GOLDEN")) {
    if (produced) test::write_file(expected, *produced);
    return;
  }
  ASSERT_TRUE(produced) << name;
  EXPECT_EQ(*produced, test::read_file(expected)) << name;
}

struct Case {
  const char* name;  // golden/<name>.in.json (absent: no file) and golden/<name>.out.json
  const char* account;
  bool bridge;
  bool install;
  // "legacy" and "legacy_remove" differ in this flag alone; both install.
  bool remove_legacy;
};

}  // namespace

TEST(HookPlan, GoldenFiles) {
  for (const Case& c : {
           Case{"install_missing", ".claude", false, true, false},
           Case{"install_missing_bridge", ".claude-2", true, true, false},
           Case{"install_bridge", ".claude-2", true, true, false},
           Case{"reinstall_bridge", ".claude", true, true, false},
           Case{"remove", ".claude", false, false, false},
           Case{"remove_swap", ".claude", false, false, false},
           Case{"empty_hooks", ".claude", false, false, false},
           Case{"legacy", ".claude", false, true, false},
           Case{"legacy_remove", ".claude", false, true, true},
           Case{"legacy_uninstall", ".claude", false, false, false},
       }) {
    auto out = hook_plan_transform(input_of(c.name), c.bridge ? kBridge : kNoBridge, c.account, kHome, c.install,
                                   c.remove_legacy);
    // An error here ends the whole test, so the cases after it don't run, while a golden mismatch
    // lets the loop continue.
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    expect_golden(c.name, out->new_content);
  }
}

TEST(HookPlan, InstallingTwiceGivesTheSameText) {
  auto first = hook_plan_transform(input_of("install_bridge"), kNoBridge, ".claude", kHome, true, false);
  ASSERT_TRUE(first);
  // The first output is the second input, so a hook added twice or a key that moves would show up
  // as a difference.
  auto second = hook_plan_transform(first->new_content, kNoBridge, ".claude", kHome, true, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->new_content, first->new_content);
  // old_side has no final newline and new_content has one. Once the file is in its installed form,
  // that newline is the only difference between the two.
  EXPECT_EQ(second->old_side + "\n", *first->new_content);
}

TEST(HookPlan, OldSideIsTheFileReprinted) {
  // Nothing here is ours to remove, yet new_content still comes back reprinted: {"a":1} turns into
  // three indented lines plus a newline.
  auto out = hook_plan_transform(std::string("{\"a\":1}"), kNoBridge, ".claude", kHome, false, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->old_side, "{\n  \"a\": 1\n}");
  EXPECT_EQ(out->new_content, "{\n  \"a\": 1\n}\n");
  auto none = hook_plan_transform(std::nullopt, kNoBridge, ".claude", kHome, true, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->old_side, "");
}

TEST(HookPlan, WaiterUpgradeCompletesOnlyALostBridge) {
  test::TempEnv env;
  const fs::path file = env.home() / ".claude" / "settings.json";
  // Each call builds a new edit with its own flag, which must be read after the transform has run.
  // The text is handed over directly, so no settings.json has to be written.
  const auto upgraded = [&](const std::optional<std::string>& text) {
    auto ran = std::make_shared<bool>(false);
    FileEdit edit = waiter_upgrade_edit(settings_json_write(kHome, file, ".claude", kBridge, true, false).front(),
                                        kHome, ran);
    auto out = edit.transform(text);
    // ASSERT can't be used in a lambda that returns a value, so a failure is recorded here and the
    // return below copes with a missing result.
    EXPECT_TRUE(out) << out.error();
    return std::pair{out ? out->new_content : std::nullopt, *ran};
  };
  // Installed without the bridge: the full install runs.
  auto [text, ran] = upgraded(input_of("waiter_upgrade"));
  EXPECT_TRUE(ran);
  expect_golden("waiter_upgrade", text);
  // Complete already: no change, text as it was.
  auto [again, ran_again] = upgraded(text);
  EXPECT_FALSE(ran_again);
  EXPECT_EQ(again, text);
  // Never installed, or no file: left alone.
  const std::string foreign = "{\"hooks\": {}}";
  // The space after the colon survives: text left alone is returned as it came, not reprinted.
  EXPECT_EQ(upgraded(foreign), std::pair(std::optional<std::string>(foreign), false));
  EXPECT_EQ(upgraded(std::nullopt), std::pair(std::optional<std::string>(), false));
  // Upload folders gone: the full install runs again.
  Json complete = Json::parse(*text);
  // The hooks stay complete and only the folder list is emptied, so intact hooks alone don't count
  // as a complete install.
  complete["permissions"]["additionalDirectories"] = Json::array();
  EXPECT_TRUE(upgraded(complete.dump()).second);
}

TEST(HookPlan, UnexpectedTypesAreRefusedWithTheirName) {
  struct Refusal {
    const char* text;
    bool install;
    // The name as it appears in the message, with its own quotes where the message has them:
    // "hooks" is quoted, hooks.Stop is not.
    const char* what;
  };
  for (const Refusal& r : {
           Refusal{R"({"hooks": []})", true, "\"hooks\""},
           Refusal{R"({"hooks": "x"})", false, "\"hooks\""},
           Refusal{R"({"hooks": {"Stop": "x"}})", true, "hooks.Stop"},
           Refusal{R"({"hooks": {"Custom": [1]}})", true, "hooks.Custom[].hooks"},
           Refusal{R"({"hooks": {"Stop": [{"matcher": ""}]}})", false, "hooks.Stop[].hooks"},
           Refusal{R"({"permissions": []})", true, "\"permissions\""},
           Refusal{R"({"permissions": {"additionalDirectories": {}}})", true, "\"permissions.additionalDirectories\""},
       }) {
    auto out = hook_plan_transform(std::string(r.text), kBridge, ".claude", kHome, r.install, false);
    ASSERT_FALSE(out) << r.text;
    EXPECT_EQ(out.error(), std::string("settings.json: ") + r.what + " has an unexpected type — Nubix has not touched it.");
  }
  // Not JSON, or not an object: the editor's own texts, labelled settings.json.
  auto not_json = hook_plan_transform(std::string("{"), kNoBridge, ".claude", kHome, true, false);
  ASSERT_FALSE(not_json);
  // rfind with position 0 matches only at the start, which leaves the parser's own detail inside
  // the brackets open.
  EXPECT_EQ(not_json.error().rfind("settings.json isn't valid JSON (", 0), 0u);
  auto not_object = hook_plan_transform(std::string("[]"), kNoBridge, ".claude", kHome, true, false);
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "settings.json isn't a JSON object — Nubix won't touch it.");
  // The strip alone refuses a root that is no object, and "hooks" as a plain object key stays "hooks".
  EXPECT_EQ(strip_own_hooks(Json::array(), false).error(),
            "settings.json: root has an unexpected type — Nubix has not touched it.");
}

TEST(HookPlan, RemovingFromAMissingFileChangesNothing) {
  auto edits = settings_json_write(kHome, "/nonexistent/settings.json", ".claude", kNoBridge, false, false);
  auto out = edits.front().transform(std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->old_side, "");
  // Success with no content means there is nothing to write. Installing from the same missing
  // input does produce a file.
  EXPECT_FALSE(out->new_content);
}

TEST(HookPlan, EntriesAndRecognisers) {
  auto plain = desired_hook_entries(kNoBridge, ".claude", "PermissionRequest", 120);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].dump(), R"({"type":"command","command":"\"/opt/nubix/bin/nubix-hook\" PermissionRequest","timeout":120})");
  auto bridged = desired_hook_entries(kBridge, ".claude-2", "PermissionRequest", 120);
  EXPECT_EQ(bridged[0]["command"], "\"/opt/nubix/bin/nubix-hook\" PermissionRequest --conta .claude-2");
  // With the bridge, the 120 passed in gives way to 600 for PermissionRequest, and the command
  // gains the account; without it both stay plain.
  EXPECT_EQ(bridged[0]["timeout"], 600);

  HookCommands ponte = kBridge;
  // Only the folder differs from kBridge. A ponte path gets no trailing marker, while the
  // /opt/bridge path gets "# nubix-hook waiter"; the recogniser below accepts a ponte\hook.js path
  // by itself.
  ponte.waiter = "\"/usr/bin/node\" \"/opt/ponte/hook.js\" EsperarRecado";
  auto stop = desired_hook_entries(ponte, ".claude", "Stop", 10);
  ASSERT_EQ(stop.size(), 2u);
  EXPECT_EQ(stop[1]["command"], "\"/usr/bin/node\" \"/opt/ponte/hook.js\" EsperarRecado --conta .claude");
  EXPECT_EQ(desired_hook_entries(kBridge, ".claude", "Stop", 10)[1]["command"],
            "\"/usr/bin/node\" \"/opt/bridge/hook.js\" EsperarRecado --conta .claude # nubix-hook waiter");
  EXPECT_TRUE(is_waiter_entry(desired_hook_entries(kBridge, ".claude", "Stop", 10)[1]));

  EXPECT_TRUE(is_own_entry(Json{{"commandWindows", "C:\\x\\ponte\\hook.js"}}));
  // A command that isn't a string is simply not ours; it raises no error.
  EXPECT_FALSE(is_own_entry(Json{{"command", 5}}));
  EXPECT_TRUE(is_legacy_entry(Json{{"command_windows", "vusko-hook x"}}));
  // Another user's root and backslashes still match, but the .nubix-ponte parent is not enough:
  // its "other" subfolder is refused.
  EXPECT_TRUE(is_upload_folder("D:\\Users\\other\\.nubix-ponte\\videos"));
  EXPECT_FALSE(is_upload_folder("/home/me/.nubix-ponte/other"));
  EXPECT_TRUE(json_same(Json::parse("{\"a\":10,\"b\":[1]}"), Json::parse("{\"b\":[1],\"a\":10}")));
  // Key order is ignored, but the integer 10 and the float 10.0 count as different.
  EXPECT_FALSE(json_same(Json::parse("10"), Json::parse("10.0")));
}

TEST(JsonEraseSwap, LastKeyMovesIntoTheFreedPlace) {
  Json o = Json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
  EXPECT_TRUE(json_erase_swap(o, "b"));
  // Erasing b from a, b, c, d puts d in second place, giving a, d, c. Next c is the last key, so
  // it just goes and nothing moves.
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4,"c":3})");
  EXPECT_TRUE(json_erase_swap(o, "c"));
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4})");
  EXPECT_FALSE(json_erase_swap(o, "zz"));
}
