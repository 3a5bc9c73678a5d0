// The secret store against a real Secret Service: gnome-keyring on a private session bus with a
// fresh HOME (tests/support/with-keyring.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "app/foundation/identity.h"
#include "app/foundation/migration.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "platform/secret_store.h"
#include "tests/support/temp_env.h"

namespace {

constexpr std::string_view kService = "app.nubix.test";

// Output of a command line (the values in these tests hold no quotes or shell characters).
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[256];
  while (pipe && fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

TEST(Keyring, StoresReadsListsAndDeletes) {
  auto store = platform::system_credential_store();
  ASSERT_EQ(store->read(kService, "alpha").value(), std::nullopt);
  ASSERT_TRUE(store->write(kService, "alpha", "one"));
  ASSERT_TRUE(store->write(kService, "beta", std::string("t\0wo", 4)));
  ASSERT_TRUE(store->write("app.other.test", "gamma", "elsewhere"));
  ASSERT_TRUE(store->write(kService, "alpha", "uno"));  // replaces, never adds a second item

  EXPECT_EQ(store->read(kService, "alpha").value(), "uno");
  EXPECT_EQ(store->read(kService, "beta").value(), std::string("t\0wo", 4));
  EXPECT_EQ(store->list(kService).value(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(store->list("app.other.test").value(), std::vector<std::string>{"gamma"});

  // Another program sees the entry under its attributes and label.
  EXPECT_EQ(run("secret-tool lookup service app.nubix.test account alpha"), "uno");
  const std::string listing = run("secret-tool search --all service app.nubix.test account alpha 2>&1");
  EXPECT_NE(listing.find("label = alpha.app.nubix.test"), std::string::npos) << listing;

  EXPECT_EQ(store->remove(kService, "alpha").value(), true);
  EXPECT_EQ(store->remove(kService, "alpha").value(), false);
  EXPECT_EQ(store->read(kService, "alpha").value(), std::nullopt);
  EXPECT_EQ(store->list(kService).value(), std::vector<std::string>{"beta"});
  EXPECT_EQ(store->read("app.other.test", "gamma").value(), "elsewhere");
}

TEST(Keyring, SecretStoreCommandsGoToTheKeyring) {
  ASSERT_EQ(secret_set({{"key", "github-token"}, {"value", "ghp_live"}}).value(), nullptr);
  EXPECT_EQ(run("secret-tool lookup service " + std::string(kAppIdentifier) + " account github-token"), "ghp_live");
  EXPECT_EQ(secret_present({{"key", "github-token"}}).value(), true);
  EXPECT_TRUE(SecretStore{}.set("phone-link-token", "pair-me"));
  EXPECT_EQ(SecretStore{}.get("phone-link-token"), "pair-me");
  EXPECT_EQ(secret_clear({{"key", "github-token"}}).value(), nullptr);
  EXPECT_EQ(api_secret("github-token"), std::nullopt);
  EXPECT_EQ(run("secret-tool lookup service " + std::string(kAppIdentifier) + " account github-token"), "");
}

TEST(Keyring, FormerEntriesMoveToTheCurrentIdentifier) {
  test::TempEnv env;
  auto store = platform::system_credential_store();
  ASSERT_TRUE(store->write(kFormerAppIdentifier, "openai-api-key", "sk-former"));
  ASSERT_TRUE(store->write(kFormerAppIdentifier, "phone-relay-room", "room-former"));
  ASSERT_TRUE(store->write(kAppIdentifier, "phone-relay-room", "room-current"));

  migrate_credentials();

  EXPECT_EQ(api_secret("openai-api-key"), "sk-former");
  EXPECT_EQ(link_secret("phone-relay-room"), "room-current");
  EXPECT_EQ(store->list(kFormerAppIdentifier).value(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "keys-moved-from-bravik"));
}

}  // namespace
