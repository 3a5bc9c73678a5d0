// The secret store against a real Secret Service: gnome-keyring on a private session bus with a
// fresh HOME (tests/support/with-keyring.sh).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <memory>

#include "app/foundation/identity.h"
#include "app/foundation/migration.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "platform/secret_store.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

// The secret-tool commands in the first test spell this service out literally, so both must change
// together. It differs from kAppIdentifier, which keeps that test's entries apart from the app's
// own.
constexpr std::string_view kService = "app.nubix.test";

// Output of a command line (the values in these tests hold no quotes or shell characters).
std::string run(const std::string& command) {
  // The deleter closes the pipe on return. If popen fails the pointer is null, the loop is skipped
  // and the result is an empty string. The exit status is dropped, so callers judge by output
  // alone.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[256];
  while (pipe && fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

TEST(Keyring, StoresReadsListsAndDeletes) {
  auto store = platform::system_credential_store();
  // A missing entry is a successful read holding nullopt, distinct from a store error, on which
  // value() would throw.
  ASSERT_EQ(store->read(kService, "alpha").value(), std::nullopt);
  ASSERT_TRUE(store->write(kService, "alpha", "one"));
  // The explicit length 4 keeps the NUL inside the value; built from the bare literal, the string
  // would end after "t".
  ASSERT_TRUE(store->write(kService, "beta", std::string("t\0wo", 4)));
  ASSERT_TRUE(store->write("app.other.test", "gamma", "elsewhere"));
  ASSERT_TRUE(store->write(kService, "alpha", "uno"));  // replaces, never adds a second item

  EXPECT_EQ(store->read(kService, "alpha").value(), "uno");
  EXPECT_EQ(store->read(kService, "beta").value(), std::string("t\0wo", 4));
  // Alpha was written twice but is listed once, and gamma stays out because it belongs to another
  // service.
  EXPECT_EQ(store->list(kService).value(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(store->list("app.other.test").value(), std::vector<std::string>{"gamma"});

  // Another program sees the entry under its attributes and label.
  EXPECT_EQ(run("secret-tool lookup service app.nubix.test account alpha"), "uno");
  const std::string listing = run("secret-tool search --all service app.nubix.test account alpha 2>&1");
  EXPECT_NE(listing.find("label = alpha.app.nubix.test"), std::string::npos) << listing;

  EXPECT_EQ(store->remove(kService, "alpha").value(), true);
  // Removing an entry that is already gone succeeds with false; it is not an error.
  EXPECT_EQ(store->remove(kService, "alpha").value(), false);
  EXPECT_EQ(store->read(kService, "alpha").value(), std::nullopt);
  EXPECT_EQ(store->list(kService).value(), std::vector<std::string>{"beta"});
  EXPECT_EQ(store->read("app.other.test", "gamma").value(), "elsewhere");
}

TEST(Keyring, SecretStoreCommandsGoToTheKeyring) {
  // Success is a JSON null, hence the comparison with nullptr.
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
  // The room exists under both identifiers with different values, so the checks below show that
  // the current one wins and the former one is still deleted.
  ASSERT_TRUE(store->write(kAppIdentifier, "phone-relay-room", "room-current"));

  migrate_credentials();

  EXPECT_EQ(api_secret("openai-api-key"), "sk-former");
  EXPECT_EQ(link_secret("phone-relay-room"), "room-current");
  EXPECT_EQ(store->list(kFormerAppIdentifier).value(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "keys-moved-from-bravik"));
}

// The pid of this bus's gnome-keyring-daemon (its environment names the bus), or 0.
pid_t keyring_daemon() {
  // Entries in /proc/<pid>/environ read NAME=value, so the name is prepended to compare a whole
  // entry.
  const std::string bus = std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel cuts comm to 15 characters and ends it with a newline, so the daemon's full name
    // would never match.
    if (test::read_file(entry.path() / "comm") != "gnome-keyring-d\n") continue;
    const std::string environ = test::read_file(entry.path() / "environ");
    std::string_view rest = environ;
    // Entries are separated by NUL bytes. With "A=1\0B=2\0", end is 3, "A=1" is compared, then
    // four characters are dropped and "B=2\0" is left.
    for (std::size_t end; !rest.empty(); rest.remove_prefix(std::min(rest.size(), end + 1))) {
      end = rest.find('\0');
      if (rest.substr(0, end) == bus) return std::stoi(pid);
    }
  }
  return 0;
}

// The keyring stopped when the run starts and going on after the page stored a key: the key is in
// the keyring once it answers, and until then the run reads it from memory.
TEST(Keyring, AKeySetWhileTheKeyringWasLateIsInItOnceItAnswers) {
  test::TempEnv env;
  auto keyring = platform::system_credential_store();
  ASSERT_TRUE(keyring->write(kAppIdentifier, "notion-api-key", "secret_old"));
  const pid_t daemon = keyring_daemon();
  // Must come before kill: a pid of 0 would signal the test's own process group.
  ASSERT_GT(daemon, 0);
  // A stopped daemon still exists but answers nothing, so calls to it wait instead of failing at
  // once.
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  // Both results are only stored here and checked after SIGCONT, so that no fatal assertion can
  // leave the daemon stopped.
  const bool in_time = check_credential_store_answers(std::chrono::milliseconds(300));
  const auto reply = secret_set({{"key", "notion-api-key"}, {"value", "secret_late"}});
  EXPECT_EQ(api_secret("notion-api-key"), "secret_late");
  ASSERT_EQ(kill(daemon, SIGCONT), 0);
  EXPECT_FALSE(in_time);
  // The reply is an error although the value can be read, because it was kept in memory only.
  EXPECT_FALSE(reply);

  const auto log = [&] { return test::read_file(local_data_dir() / "nubix.log"); };
  // The hand-over runs in the background; its log line marks the end, so the checks below must
  // wait for it.
  ASSERT_TRUE(test::eventually(
      [&] { return log().find("secrets: the keyring answered after the start") != std::string::npos; }))
      << log();
  const std::string found =
      run("secret-tool search --all --unlock service " + std::string(kAppIdentifier) + " account notion-api-key 2>&1");
  EXPECT_NE(found.find("secret = secret_late\n"), std::string::npos) << found;
  EXPECT_EQ(credential_store(), keyring);
  EXPECT_EQ(api_secret("notion-api-key"), "secret_late");
  set_credential_store(nullptr);
}

}  // namespace
