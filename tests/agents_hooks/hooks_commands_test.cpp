// The hook installers' page commands through the dispatcher, as a page calls them.
#include <gtest/gtest.h>

#include "app/agents/claude_accounts.h"
#include "app/commands/commands.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/translate.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/temp_env.h"

namespace {

class HookCommandsThroughDispatcher : public ::testing::Test {
 protected:
  // Live settings outlast a single test, so they are set to the defaults before each test and
  // again after it; otherwise one test's settings would carry over into the next.
  void SetUp() override {
    install_live_settings(default_settings());
    register_all_commands(h.dispatcher);
  }
  void TearDown() override { install_live_settings(default_settings()); }

  // Calls as the "settings" page would. No reply at all means that the dispatcher doesn't know the
  // command; that is recorded as a failure and turned into an error reply, so the caller can go on
  // reading fields.
  CommandReply call(const std::string& name, Json args = Json::object()) {
    auto reply = h.call("settings", name, std::move(args));
    EXPECT_TRUE(reply) << name;
    return reply.value_or(CommandReply::error_of("unknown command"));
  }

  // Declared before the harness, so it is built first and destroyed last: the harness lives
  // entirely inside the private environment.
  test::TempEnv env;
  test::Harness h;
};

}  // namespace

TEST_F(HookCommandsThroughDispatcher, EveryHookCommandHasABody) {
  // The arguments only have to be complete enough to reach each command's body. The fingerprint
  // "x" is made up, so an apply may well refuse it, and that still passes.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"hooks_status", Json::object()},
      {"hooks_accounts_status", Json::object()},
      {"hooks_accounts_preview", Json{{"install", false}, {"removerAntigos", false}}},
      {"hooks_accounts_apply", Json{{"install", false}, {"removerAntigos", false}, {"fingerprint", "x"}}},
      {"agent_hooks_status", Json::object()},
      {"agent_hooks_list", Json::object()},
      {"agent_hooks_preview", Json{{"agent", "codex"}, {"install", true}}},
      {"agent_hooks_apply", Json{{"agent", "codex"}, {"install", true}, {"fingerprint", "x"}}},
  };
  for (const auto& [name, args] : calls) {
    CommandReply r = call(name, args);
    // Only the "not available" answer fails here; any other error shows that the command has a
    // body which looked at its arguments.
    EXPECT_EQ(r.error.find("not available"), std::string::npos) << name << ": " << r.error;
  }
  const Json status = call("hooks_status").parsed();
  EXPECT_FALSE(status["installed"].get<bool>());
  EXPECT_EQ(call("hooks_accounts_status").parsed(), Json::array());
  const Json agents = call("agent_hooks_status").parsed();
  EXPECT_EQ(agents["integration_claude"], false);
  EXPECT_EQ(agents["agent_hermes"], false);
  // Nine agents plus the one entry for Claude, which the list below leaves out with its nine rows.
  EXPECT_EQ(agents.size(), 10u);
  const Json list = call("agent_hooks_list").parsed();
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[0]["id"], "codex");
}

TEST_F(HookCommandsThroughDispatcher, AgentPreviewAndApplyAnswerThePage) {
  CommandReply unknown = call("agent_hooks_preview", Json{{"agent", "Gemini"}, {"install", true}});
  ASSERT_EQ(unknown.kind, CommandReply::Kind::error);
  EXPECT_EQ(unknown.error, "Unknown agent \"Gemini\".");

  CommandReply missing = call("agent_hooks_preview", Json{{"agent", "gemini"}});
  ASSERT_EQ(missing.kind, CommandReply::Kind::error);
  // A missing argument is an error that names it; the command doesn't assume a direction.
  EXPECT_NE(missing.error.find("install"), std::string::npos) << missing.error;

  const Json preview = call("agent_hooks_preview", Json{{"agent", "gemini"}, {"install", true}}).parsed();
  ASSERT_TRUE(preview.contains("fingerprint")) << preview.dump();
  EXPECT_EQ(preview["path"], (env.home() / ".gemini/settings.json").string());
  // The file doesn't exist yet, and "none" is the fingerprint for that state. It also means there
  // is nothing to back up, hence the empty "backups" after the apply.
  EXPECT_EQ(preview["fingerprint"], "none");
  CommandReply applied =
      call("agent_hooks_apply", Json{{"agent", "gemini"}, {"install", true}, {"fingerprint", preview["fingerprint"]}});
  ASSERT_TRUE(applied.ok()) << applied.error;
  EXPECT_EQ(applied.parsed()["backups"], "");
  EXPECT_EQ(applied.parsed()["note"], "Start a new Gemini CLI session to pick the hooks up.");
  EXPECT_EQ(call("agent_hooks_status").parsed()["agent_gemini"], true);

  // Sends the first fingerprint again. It still says "none", but the install has created the file
  // since, so the removal is refused until a new preview is made.
  CommandReply stale =
      call("agent_hooks_apply", Json{{"agent", "gemini"}, {"install", false}, {"fingerprint", preview["fingerprint"]}});
  ASSERT_EQ(stale.kind, CommandReply::Kind::error);
  EXPECT_NE(stale.error.find("changed since the preview"), std::string::npos) << stale.error;
}

// Codex skips new entries until the user trusts them in Codex: an apply that only reported success
// would leave it silent, so the answer tells what is left, in the page's language.
TEST_F(HookCommandsThroughDispatcher, CodexApplyAnswerCarriesTheTrustNoteInTheChosenLanguage) {
  set_ui_language("de");
  const Json preview = call("agent_hooks_preview", Json{{"agent", "codex"}, {"install", true}}).parsed();
  CommandReply applied =
      call("agent_hooks_apply", Json{{"agent", "codex"}, {"install", true}, {"fingerprint", preview["fingerprint"]}});
  // Reset before the first ASSERT, which would leave the test on failure and keep German on for
  // the tests that follow. The note is already inside the reply, so the reset doesn't change it.
  set_ui_language("");
  ASSERT_TRUE(applied.ok()) << applied.error;
  EXPECT_EQ(applied.parsed()["note"],
            "Codex führt neue Hooks erst aus, wenn du ihnen vertraust: Starte Codex und prüfe sie einmal mit /hooks.");

  // The removal needs its own preview, as the install changed the file that the earlier
  // fingerprint stood for.
  const Json removal = call("agent_hooks_preview", Json{{"agent", "codex"}, {"install", false}}).parsed();
  CommandReply removed =
      call("agent_hooks_apply", Json{{"agent", "codex"}, {"install", false}, {"fingerprint", removal["fingerprint"]}});
  ASSERT_TRUE(removed.ok()) << removed.error;
  // Trust matters only for new entries, so after a removal there is nothing left for the user to
  // do and the note is empty.
  EXPECT_EQ(removed.parsed()["note"], "");
}
