// The status-line installer over a real ".claude" account and a real bin folder: what settings.json
// and statusline-previous.json hold, byte for byte, after each preview and apply.
#include "app/agents/status_line.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/agents/claude_accounts.h"
#include "app/foundation/events.h"
#include "app/foundation/settings.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// Drives the status-line installer through preview and apply in a private home, then checks the
// files, live settings and events left behind. Preview returns a fingerprint of settings.json that
// apply must be given; if the file has changed in between, apply refuses. Installing over a
// foreign line keeps that line in a separate saved file, and restoring puts it back and deletes
// the file. Live settings and the event emitter outlive a single test, so the fixture sets them up
// before each one and resets them afterwards.
class StatusLineInstall : public ::testing::Test {
 protected:
  StatusLineInstall() {
    Settings start;
    // Starts as true so that a restore can be seen to turn it off and a refusal to leave it alone.
    start.showPlanInDodad = true;
    install_live_settings(start);
    // Members are initialised before the constructor body runs, so env and emitter already exist
    // here although they are declared further down.
    set_event_emitter(emitter);
  }
  ~StatusLineInstall() override {
    // Detached in the destructor body, which runs before the members are destroyed, so no later
    // event reaches this test's recorder.
    set_event_emitter(nullptr);
    install_live_settings(Settings{});
  }

  fs::path settings() const { return env.home() / ".claude" / "settings.json"; }
  std::string ours() const { return hook_command_line("--statusline"); }

  // Preview, then apply with the preview's fingerprint; the apply's answer or its error.
  std::expected<Json, std::string> preview_and_apply(bool install) {
    auto preview = status_line_preview(install);
    // The prefix tells a failed preview from a failed apply in the test output.
    if (!preview) return std::unexpected("preview: " + preview.error());
    return status_line_apply(install, preview->at("fingerprint").get<std::string>());
  }

  test::TempEnv env;
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
};

// The one-line statusLine differs from the installer's own indentation, so a file left untouched
// can be told from one that was parsed and reprinted. The padding key shows what happens to
// settings beyond type and command.
const char* kForeign = R"({
  "model": "opus",
  "statusLine": {"type": "command", "command": "~/.claude/line.sh", "padding": 2},
  "theme": "dark"
})";

TEST_F(StatusLineInstall, InstallOverAForeignLineSavesItAndRestoreBringsItBack) {
  test::write_file(settings(), kForeign);

  auto installed = preview_and_apply(true);
  ASSERT_TRUE(installed) << installed.error();
  // The saved copy is the statusLine object alone, indented by two and without the final newline
  // that settings.json gets.
  EXPECT_EQ(test::read_file(statusline_previous_path()),
            "{\n  \"type\": \"command\",\n  \"command\": \"~/.claude/line.sh\",\n  \"padding\": 2\n}");
  Json expected_line = Json::object();
  expected_line["type"] = "command";
  expected_line["command"] = ours();
  // The user's padding is carried over to our line; only the command is replaced. The keys are
  // added in the order the written file must have.
  expected_line["padding"] = 2;
  Json expected = Json::object();
  expected["model"] = "opus";
  expected["statusLine"] = expected_line;
  expected["theme"] = "dark";
  EXPECT_EQ(test::read_file(settings()), expected.dump(2) + "\n");
  // The answer names the backup, which holds the file as it was.
  ASSERT_TRUE(installed->is_string());
  // The backup keeps the original bytes, one-line statusLine included, not a reprint.
  EXPECT_EQ(test::read_file(installed->get<std::string>()), kForeign);
  EXPECT_TRUE(settings_snapshot().planRelayInstalled);
  EXPECT_TRUE(settings_snapshot().showPlanInDodad);
  EXPECT_TRUE(load_settings_file().planRelayInstalled);
  ASSERT_EQ(emitter->named("settings-changed").size(), 1u);
  EXPECT_EQ(emitter->named("settings-changed")[0].payload.at("planRelayInstalled"), true);

  // Installing again: the current line is ours now, the saved one stays as it is.
  const std::string saved = test::read_file(statusline_previous_path());
  ASSERT_TRUE(preview_and_apply(true));
  EXPECT_EQ(test::read_file(statusline_previous_path()), saved);

  auto restored = preview_and_apply(false);
  ASSERT_TRUE(restored) << restored.error();
  Json before = Json::parse(kForeign);
  // Restoring brings back the values and key order but not the original layout: the text is the
  // reprinted form of kForeign.
  EXPECT_EQ(test::read_file(settings()), before.dump(2) + "\n");
  EXPECT_FALSE(fs::exists(statusline_previous_path()));
  EXPECT_FALSE(settings_snapshot().planRelayInstalled);
  EXPECT_FALSE(settings_snapshot().showPlanInDodad);
}

TEST_F(StatusLineInstall, WithoutALineInstallAddsItAtTheEndAndRestoreRemovesIt) {
  test::write_file(settings(), R"({"a": 1, "b": [true]})");
  ASSERT_TRUE(preview_and_apply(true));
  // There was no line to keep, so no saved file is made; its absence is what makes the restore
  // below remove the key altogether.
  EXPECT_FALSE(fs::exists(statusline_previous_path()));
  EXPECT_EQ(test::read_file(settings()), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ],\n  \"statusLine\": {\n"
                                         "    \"type\": \"command\",\n    \"command\": " +
                                             Json(ours()).dump() + "\n  }\n}\n");
  ASSERT_TRUE(preview_and_apply(false));
  EXPECT_EQ(test::read_file(settings()), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}\n");

  // No settings.json at all: installing creates it.
  fs::remove(settings());
  ASSERT_TRUE(preview_and_apply(true));
  EXPECT_EQ(Json::parse(test::read_file(settings())).at("statusLine").at("command"), ours());
}

TEST_F(StatusLineInstall, RemovingOursFromTheMiddleMovesTheLastKeyIntoItsPlace) {
  Json root = Json::object();
  // There is no type key, so the line is recognised as ours by its command alone.
  root["statusLine"] = Json{{"command", ours()}};
  root["a"] = 1;
  root["b"] = 2;
  test::write_file(settings(), root.dump());
  ASSERT_TRUE(preview_and_apply(false));
  // The order was statusLine, a, b. The last key, b, fills the freed first place, giving b, a.
  EXPECT_EQ(test::read_file(settings()), "{\n  \"b\": 2,\n  \"a\": 1\n}\n");
}

TEST_F(StatusLineInstall, RestoreLeavesALineTheUserSetMeanwhile) {
  test::write_file(settings(), kForeign);
  // A saved line left from an earlier install. The current line isn't ours, so the saved one must
  // not overwrite it: it is deleted and both settings are switched off.
  test::write_file(statusline_previous_path(), R"({"type": "command", "command": "old"})");
  auto restored = preview_and_apply(false);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, Json(""));  // nothing written, so no backup
  EXPECT_EQ(test::read_file(settings()), kForeign);
  EXPECT_FALSE(fs::exists(statusline_previous_path()));
  EXPECT_FALSE(settings_snapshot().planRelayInstalled);
  EXPECT_FALSE(settings_snapshot().showPlanInDodad);

  // Nor does a restore create a settings.json that does not exist.
  fs::remove(settings());
  // A missing file is no error for a restore; preview and apply both succeed with nothing to
  // change.
  ASSERT_TRUE(preview_and_apply(false));
  EXPECT_FALSE(fs::exists(settings()));
}

TEST_F(StatusLineInstall, PreviewShowsTheDiffAndWritesNothing) {
  test::write_file(settings(), kForeign);
  auto preview = status_line_preview(true);
  ASSERT_TRUE(preview) << preview.error();
  std::vector<std::string> keys;
  for (const auto& [key, _] : preview->items()) keys.push_back(key);
  // The order of the keys is checked too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"diff", "backup", "settingsPath", "fingerprint"}));
  // The diff shows the new command as an added line, with the indentation it will have inside
  // statusLine.
  EXPECT_NE(preview->at("diff").get<std::string>().find("+     \"command\": " + Json(ours()).dump()), std::string::npos)
      << preview->at("diff");
  EXPECT_EQ(preview->at("settingsPath"), settings().string());
  // Only the start of the backup name is checked; the part after .bak- is left open.
  EXPECT_TRUE(preview->at("backup").get<std::string>().starts_with(settings().string() + ".bak-"));
  EXPECT_EQ(test::read_file(settings()), kForeign);
  EXPECT_FALSE(fs::exists(statusline_previous_path()));
}

TEST_F(StatusLineInstall, RefusalsLeaveEverythingAsItWas) {
  {
    SCOPED_TRACE("a statusLine that is not an object");
    test::write_file(settings(), R"({"statusLine": "echo hi"})");
    const std::string refusal = "settings.json: \"statusLine\" has an unexpected type — Nubix has not touched it.";
    EXPECT_EQ(status_line_preview(true).error(), refusal);
    // Even with the file's own fingerprint, the apply refuses and keeps no saved copy.
    EXPECT_EQ(status_line_apply(true, content_fingerprint(test::read_file(settings()))).error(), refusal);
    EXPECT_FALSE(fs::exists(statusline_previous_path()));
    EXPECT_EQ(test::read_file(settings()), R"({"statusLine": "echo hi"})");
  }
  {
    SCOPED_TRACE("the file changed since the preview: the saved copy is deleted again");
    test::write_file(settings(), kForeign);
    auto preview = status_line_preview(true);
    ASSERT_TRUE(preview);
    // One extra newline leaves the JSON the same but is enough to make the fingerprint stale.
    const std::string edited = std::string(kForeign) + "\n";
    test::write_file(settings(), edited);
    auto applied = status_line_apply(true, preview->at("fingerprint").get<std::string>());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(),
              settings().string() + " changed since the preview. Nothing was written — review the new diff.");
    // The foreign line is saved before settings.json is written, so a refused write has to undo
    // that save.
    EXPECT_FALSE(fs::exists(statusline_previous_path()));
    EXPECT_EQ(test::read_file(settings()), edited);
  }
  {
    SCOPED_TRACE("the previous line cannot be saved");
    test::write_file(settings(), kForeign);
    // This block must stay last: the folder remains in place, and the blocks before it check that
    // nothing exists at this path.
    fs::create_directories(statusline_previous_path());  // a folder where the file goes
    auto preview = status_line_preview(true);
    ASSERT_TRUE(preview);
    auto applied = status_line_apply(true, preview->at("fingerprint").get<std::string>());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "Could not save your current status line next to the relay; nothing was changed.");
    EXPECT_EQ(test::read_file(settings()), kForeign);
  }
  // Checked once for all three refusals together: no flag moved and no event was sent.
  EXPECT_FALSE(settings_snapshot().planRelayInstalled);
  EXPECT_TRUE(settings_snapshot().showPlanInDodad);
  EXPECT_TRUE(emitter->named("settings-changed").empty());
}

TEST_F(StatusLineInstall, PreviousFileIsReadOnlyWhenItHoldsAnObject) {
  EXPECT_EQ(read_previous_status_line(), std::nullopt);
  // The last two are valid JSON but not objects, and they are treated like an empty or broken
  // file: no saved line, no error.
  for (const char* text : {"", "not json", "[1]", "\"cat\""}) {
    test::write_file(statusline_previous_path(), text);
    EXPECT_EQ(read_previous_status_line(), std::nullopt) << text;
  }
  test::write_file(statusline_previous_path(), R"({"command": "cat", "z": 1, "a": 2})");
  // z stays ahead of a: reading keeps the file's key order, so a restored line isn't re-sorted.
  EXPECT_EQ(read_previous_status_line()->dump(), R"({"command":"cat","z":1,"a":2})");
}

}  // namespace
