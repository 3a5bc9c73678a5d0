// The status-line commands as the settings hub calls them: through the dispatcher, with the
// arguments decoded from the page's JSON.
#include <gtest/gtest.h>

#include "app/agents/claude_accounts.h"
#include "app/commands/commands.h"
#include "app/foundation/settings_live.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/temp_env.h"

namespace {

TEST(StatusLineCommands, PreviewThenApplyThroughTheDispatcher) {
  test::TempEnv env;
  // The live settings outlast this test's objects, so defaults go in here and again at the end.
  install_live_settings(default_settings());
  test::Harness h;
  register_all_commands(h.dispatcher);
  // An existing command gives the apply something to back up.
  test::write_file(claude_settings_path(), R"({"statusLine": {"command": "echo mine"}})");

  const Json preview = h.ok("settings", "status_line_preview", {{"install", true}});
  ASSERT_TRUE(preview.contains("fingerprint")) << preview.dump();
  // The preview comes first because the apply needs its fingerprint, taken here for the same
  // install value.
  const Json applied =
      h.ok("settings", "status_line_apply", {{"install", true}, {"fingerprint", preview.at("fingerprint")}});
  ASSERT_TRUE(applied.is_string()) << applied.dump();
  // The reply is the backup's path: the settings path followed by ".bak-" and a suffix.
  EXPECT_TRUE(applied.get<std::string>().starts_with(claude_settings_path().string() + ".bak-"));
  EXPECT_TRUE(settings_snapshot().planRelayInstalled);

  // Leaving out the fingerprint must give a reply that carries an error, not a missing reply, and
  // the error must name the argument.
  const auto missing = h.call("settings", "status_line_apply", Json{{"install", false}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok());
  EXPECT_NE(missing->error.find("fingerprint"), std::string::npos) << missing->error;
  install_live_settings(default_settings());
}

}  // namespace
