// The secret store when no Secret Service can keep anything: run once with no session bus at all
// and once on a bus whose Secret Service holds no keyring (tests/support/with-session-bus.sh).
#include <gtest/gtest.h>

#include "app/foundation/identity.h"
#include "app/foundation/secrets.h"
#include "platform/secret_store.h"

namespace {

TEST(NoKeyring, NewValuesLastForTheSessionAndSayWhy) {
  auto store = platform::system_credential_store();
  auto written = store->write("app.nubix.test", "alpha", "one");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, platform::SecretError::Kind::Unavailable);
  EXPECT_TRUE(written.error().text.starts_with("Couldn't access platform secure storage: ")) << written.error().text;
  EXPECT_EQ(written.error().text.find("one"), std::string::npos);
  EXPECT_EQ(store->read("app.nubix.test", "alpha").value(), "one");
  EXPECT_EQ(store->list("app.nubix.test").value(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(store->remove("app.nubix.test", "alpha").value(), true);
  EXPECT_FALSE(store->read("app.nubix.test", "alpha").value_or(std::nullopt));

  // Through the page command: the user is told, and the key works until the program ends.
  auto reply = secret_set({{"key", "anthropic-api-key"}, {"value", "sk-ant-session"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("No system keyring answers, so this value is kept only until Nubix quits"))
      << reply.error();
  EXPECT_EQ(reply.error().find("sk-ant-session"), std::string::npos);
  EXPECT_EQ(api_secret("anthropic-api-key"), "sk-ant-session");
  EXPECT_EQ(secret_present({{"key", "anthropic-api-key"}}).value(), true);
  EXPECT_EQ(secret_clear({{"key", "anthropic-api-key"}}).value(), nullptr);
  EXPECT_EQ(api_secret("anthropic-api-key"), std::nullopt);
}

}  // namespace
