// whatsapp_install through the dispatcher, called from a window: only the settings window may ask,
// the reply comes at once (null), a second install is refused while one runs, and the install
// itself runs as a task, its steps reaching the hub view.
#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/foundation/events.h"
#include "app/foundation/secrets.h"
#include "app/whatsapp/installer.h"
#include "app/whatsapp/link.h"
#include "app/whatsapp/state.h"
#include "platform/fake/secret_store.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace {

class WhatsappInstallCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    set_credential_store(store);
    set_event_emitter(emitter);
    register_whatsapp_commands(h.dispatcher);
    // Nothing listens on port 1: the install ends at its first download.
    set_gateway_release_source(GatewayReleaseSource{"https://127.0.0.1:1/release.json",
                                                    [](std::string host) { return host == "127.0.0.1"; }, ""});
    whatsapp_state()->install = {};
  }
  void TearDown() override {
    set_gateway_release_source(std::nullopt);
    set_event_emitter(nullptr);
    set_credential_store(nullptr);
  }
  std::vector<Json> steps() const {
    std::vector<Json> out;
    for (const auto& e : emitter->named("whatsapp-settings")) out.push_back(e.payload["install"]);
    return out;
  }

  test::TempEnv env;
  std::shared_ptr<platform::fake::MemoryCredentialStore> store =
      std::make_shared<platform::fake::MemoryCredentialStore>();
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
  test::Harness h;
};

TEST_F(WhatsappInstallCommand, StartsOneInstallFromTheSettingsWindow) {
  EXPECT_EQ(h.call("island", "whatsapp_install")->error, "not from this window");
  EXPECT_EQ(whatsapp_state()->install, InstallStep{});

  whatsapp_state()->install = {InstallStep::Kind::verifying, 0, ""};
  EXPECT_EQ(h.ok("settings", "whatsapp_install"), Json(nullptr));
  EXPECT_EQ(whatsapp_state()->install, (InstallStep{InstallStep::Kind::verifying, 0, ""}));
  EXPECT_TRUE(steps().empty());

  whatsapp_state()->install = {InstallStep::Kind::failed, 0, "noBuild"};
  EXPECT_EQ(h.ok("settings", "whatsapp_install"), Json(nullptr));
  ASSERT_TRUE(test::eventually([&] { return steps().size() >= 2; }));
  EXPECT_EQ(steps().front(), Json({{"step", "checking"}}));
  EXPECT_EQ(steps().back(), Json({{"step", "failed"}, {"reason", "downloadFailed"}}));
}

}  // namespace
