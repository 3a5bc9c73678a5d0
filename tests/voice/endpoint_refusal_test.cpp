// A refused Claude endpoint: every Claude turn of the process fails with the refusal, which is
// logged once, and no key leaves this computer. A program of its own: the endpoint is decided
// once per process.
#include <gtest/gtest.h>

#include "app/foundation/identity.h"
#include "app/foundation/secrets.h"
#include "app/voice/claude.h"
#include "app/voice/claude_chat.h"
#include "platform/fake/secret_store.h"
#include "tests/support/temp_env.h"

namespace {

TEST(ClaudeEndpointRefused, EveryTurnFailsAndTheRefusalIsLoggedOnce) {
  test::TempEnv env;
  env.set("NUBIX_ANTHROPIC_BASE_URL", "http://10.9.9.9");
  env.set("BRAVIK_ANTHROPIC_BASE_URL", "https://api.anthropic.com");
  auto store = std::make_shared<platform::fake::MemoryCredentialStore>();
  ASSERT_TRUE(store->write(kAppIdentifier, "anthropic-api-key", "sk-ant-never-sent"));
  set_credential_store(store);

  const std::string refusal = "NUBIX_ANTHROPIC_BASE_URL must use https:// (plain http only to this computer).";
  Chat chat;
  for (int i = 0; i < 3; ++i) {
    auto answer = claude_chat("Q", std::nullopt, chat, "m");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), refusal);
  }
  EXPECT_EQ(claude_endpoint().error(), refusal);
  EXPECT_TRUE(chat_snapshot(chat, "anthropic").first_question);

  const std::string log = test::read_file(env.local() / "Nubix" / "nubix.log");
  const std::string line = "chat: " + refusal + "\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  set_credential_store(nullptr);
}

}  // namespace
