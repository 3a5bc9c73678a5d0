// The secret store's tables, operations and page commands over an in-memory credential store.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <future>
#include <thread>

#include "app/foundation/identity.h"
#include "app/foundation/secrets.h"
#include "app/foundation/paths.h"
#include "platform/fake/secret_store.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using Op = platform::fake::MemoryCredentialStore::Op;

class SecretCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    set_credential_store(store);
    set_secret_follow_ups({
        .github_token_changed = [this] { calls.push_back("github"); },
        .gitea_credentials_changed = [this] { calls.push_back("gitea"); },
        .start_voice_listener = [this] { calls.push_back("voice"); },
    });
  }
  void TearDown() override {
    set_secret_follow_ups({});
    set_credential_store(nullptr);
  }

  std::optional<std::string> stored(const std::string& name) {
    auto all = store->entries();
    auto it = all.find({std::string(kAppIdentifier), name});
    if (it == all.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& name, const std::string& value) {
    ASSERT_TRUE(store->write(kAppIdentifier, name, value));
  }
  // Makes every call of one kind on one name fail with the store's text.
  void fail(Op op, const std::string& name, const std::string& text = "Platform secure storage failure: boom") {
    store->set_fault([=](Op o, std::string_view, std::string_view n) -> std::optional<platform::SecretError> {
      if (o == op && n == name) return platform::SecretError{platform::SecretError::Kind::Failure, text};
      return std::nullopt;
    });
  }

  std::shared_ptr<platform::fake::MemoryCredentialStore> store = std::make_shared<platform::fake::MemoryCredentialStore>();
  std::vector<std::string> calls;
};

TEST_F(SecretCommands, TablesHoldTheirNamesOnlyAndExactly) {
  for (auto name : kApiSecretNames) {
    EXPECT_TRUE(api_secret_entry(name)) << name;
    EXPECT_FALSE(link_secret_entry(name)) << name;
  }
  for (auto name : kLinkSecretNames) {
    EXPECT_FALSE(api_secret_entry(name)) << name;
    auto entry = link_secret_entry(name);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->service, kAppIdentifier);
    EXPECT_EQ(entry->name, name);
  }
  EXPECT_FALSE(api_secret_entry("Anthropic-Api-Key"));
  EXPECT_EQ(link_secret_entry("github-token").error(), "unknown key github-token");
  EXPECT_EQ(set_link_secret("github-token", "x").error(), "unknown key github-token");
  EXPECT_EQ(set_api_secret("phone-link-key", "x").error(), "unknown key phone-link-key");
  EXPECT_TRUE(store->entries().empty());
}

TEST_F(SecretCommands, PresentSetAndClearRoundTrip) {
  EXPECT_EQ(secret_present({{"key", "stripe-api-key"}}).value(), false);
  EXPECT_EQ(secret_set({{"key", "stripe-api-key"}, {"value", "sk_1"}}).value(), nullptr);
  EXPECT_EQ(stored("stripe-api-key"), "sk_1");
  EXPECT_EQ(secret_present({{"key", "stripe-api-key"}}).value(), true);
  EXPECT_EQ(api_secret("stripe-api-key"), "sk_1");

  // The empty value deletes; doing it again still succeeds.
  EXPECT_EQ(secret_set({{"key", "stripe-api-key"}, {"value", ""}}).value(), nullptr);
  EXPECT_FALSE(stored("stripe-api-key"));
  EXPECT_EQ(secret_present({{"key", "stripe-api-key"}}).value(), false);
  EXPECT_EQ(secret_set({{"key", "stripe-api-key"}, {"value", ""}}).value(), nullptr);

  put("notion-api-key", "n");
  EXPECT_EQ(secret_clear({{"key", "notion-api-key"}}).value(), nullptr);
  EXPECT_FALSE(stored("notion-api-key"));
  EXPECT_EQ(secret_clear({{"key", "notion-api-key"}}).value(), nullptr);  // a missing entry is success

  // Names outside the API table.
  EXPECT_EQ(secret_present({{"key", "phone-link-key"}}).value(), false);
  EXPECT_EQ(secret_set({{"key", "Anthropic-Api-Key"}, {"value", "x"}}).error(), "unknown key Anthropic-Api-Key");
  EXPECT_EQ(secret_clear({{"key", "nope"}}).error(), "unknown key nope");
  EXPECT_TRUE(calls.empty());
}

TEST_F(SecretCommands, ValuesAreTextsAsGivenAndEmptyReadsAsAbsent) {
  EXPECT_TRUE(set_api_secret("resend-api-key", "   "));
  EXPECT_EQ(api_secret("resend-api-key"), "   ");
  put("vercel-token", "");  // an empty value left by another program
  EXPECT_EQ(api_secret("vercel-token"), std::nullopt);
  EXPECT_EQ(secret_present({{"key", "vercel-token"}}).value(), false);

  const std::string unicode = "ключ-🔑";
  EXPECT_TRUE(set_link_secret("phone-relay-key", unicode));
  EXPECT_EQ(link_secret("phone-relay-key"), unicode);
  EXPECT_EQ(SecretStore{}.get("phone-relay-key"), unicode);
  EXPECT_TRUE(SecretStore{}.set("phone-relay-key", ""));
  EXPECT_EQ(SecretStore{}.get("phone-relay-key"), std::nullopt);
  EXPECT_EQ(SecretStore{}.get("github-token"), std::nullopt);
  EXPECT_EQ(SecretStore{}.set("github-token", "x").error(), "unknown key github-token");
}

TEST_F(SecretCommands, ValueLimitIs1280Utf16Units) {
  const std::string too_long_text = "Attribute 'password' is longer than platform limit of 2560 chars";
  EXPECT_TRUE(set_api_secret("n8n-api-key", std::string(1280, 'a')));
  EXPECT_EQ(set_api_secret("n8n-api-key", std::string(1281, 'a')).error(), too_long_text);
  EXPECT_EQ(api_secret("n8n-api-key"), std::string(1280, 'a'));  // the failed write kept the old value

  // "é" is one unit in two bytes; "😀" two units in four bytes.
  std::string accents;
  for (int i = 0; i < 1280; ++i) accents += "é";
  EXPECT_TRUE(set_api_secret("n8n-api-key", accents));
  std::string emoji;
  for (int i = 0; i < 640; ++i) emoji += "😀";
  EXPECT_TRUE(set_api_secret("n8n-api-key", emoji));
  EXPECT_EQ(set_api_secret("n8n-api-key", emoji + "a").error(), too_long_text);
  EXPECT_FALSE(set_api_secret("n8n-api-key", std::string("\xff\xfe", 2)));
  EXPECT_EQ(api_secret("n8n-api-key"), emoji);
}

TEST_F(SecretCommands, OpenAiCompatibleKeyIsOnlyClearedHere) {
  put("openai-compatible-key", R"({"url":"http://127.0.0.1:1234","key":"k"})");
  EXPECT_EQ(secret_set({{"key", "openai-compatible-key"}, {"value", "other"}}).error(), "use local_set_key");
  EXPECT_EQ(secret_set({{"key", "openai-compatible-key"}, {"value", ""}}).error(), "use local_set_key");
  EXPECT_EQ(stored("openai-compatible-key"), R"({"url":"http://127.0.0.1:1234","key":"k"})");
  EXPECT_EQ(secret_clear({{"key", "openai-compatible-key"}}).value(), nullptr);
  EXPECT_FALSE(stored("openai-compatible-key"));
}

TEST_F(SecretCommands, FollowUpsRunOnlyAfterARealChange) {
  struct Step {
    Json args;
    bool clear;
    std::vector<std::string> expected;
  };
  const std::vector<Step> steps = {
      {{{"key", "github-token"}, {"value", "ghp_1"}}, false, {"github"}},  // absent -> present
      {{{"key", "github-token"}, {"value", "ghp_1"}}, false, {}},          // unchanged
      {{{"key", "github-token"}, {"value", "ghp_2"}}, false, {"github"}},  // another text
      {{{"key", "github-token"}, {"value", ""}}, false, {"github"}},       // present -> absent
      {{{"key", "github-token"}, {"value", ""}}, false, {}},
      {{{"key", "github-token"}}, true, {}},  // clearing nothing refreshes nothing
      {{{"key", "gitea-url"}, {"value", "https://git.example"}}, false, {"gitea"}},
      {{{"key", "gitea-url"}, {"value", "https://git.example"}}, false, {"gitea"}},  // even unchanged
      {{{"key", "gitea-token"}}, true, {"gitea"}},
      {{{"key", "anthropic-api-key"}, {"value", "sk-ant"}}, false, {"voice"}},
      {{{"key", "anthropic-api-key"}}, true, {"voice"}},
      {{{"key", "openai-api-key"}, {"value", "sk"}}, false, {}},
  };
  for (const auto& step : steps) {
    calls.clear();
    auto reply = step.clear ? secret_clear(step.args) : secret_set(step.args);
    ASSERT_TRUE(reply) << step.args.dump() << ": " << reply.error();
    EXPECT_EQ(calls, step.expected) << step.args.dump();
  }
  put("github-token", "ghp_3");
  calls.clear();
  EXPECT_TRUE(secret_clear({{"key", "github-token"}}));
  EXPECT_EQ(calls, std::vector<std::string>{"github"});
}

TEST_F(SecretCommands, StoreFailuresAreReportedAndNothingFollows) {
  put("anthropic-api-key", "old");
  fail(Op::Write, "anthropic-api-key");
  EXPECT_EQ(secret_set({{"key", "anthropic-api-key"}, {"value", "new"}}).error(),
            "Platform secure storage failure: boom");
  EXPECT_EQ(stored("anthropic-api-key"), "old");

  // A delete that fails while the entry still holds its value is a failure, not a success.
  fail(Op::Remove, "anthropic-api-key");
  EXPECT_EQ(secret_set({{"key", "anthropic-api-key"}, {"value", ""}}).error(),
            "Platform secure storage failure: boom");
  EXPECT_EQ(secret_clear({{"key", "anthropic-api-key"}}).error(), "Platform secure storage failure: boom");
  EXPECT_TRUE(calls.empty());

  // When the delete fails but nothing is stored any more, the key is gone as the user asked.
  fail(Op::Remove, "google-api-key");
  EXPECT_TRUE(set_api_secret("google-api-key", ""));
  // ...while the link table reports every failed delete.
  fail(Op::Remove, "whatsapp-url");
  EXPECT_EQ(set_link_secret("whatsapp-url", "").error(), "Platform secure storage failure: boom");

  // Reads never fail: a failing store reads as absent.
  fail(Op::Read, "anthropic-api-key");
  EXPECT_EQ(api_secret("anthropic-api-key"), std::nullopt);
  EXPECT_EQ(secret_present({{"key", "anthropic-api-key"}}).value(), false);
}

TEST_F(SecretCommands, UnavailableStoreSaysTheValueLastsOnlyThisSession) {
  store->set_fault([](Op op, std::string_view, std::string_view) -> std::optional<platform::SecretError> {
    if (op != Op::Write) return std::nullopt;
    return platform::SecretError{platform::SecretError::Kind::Unavailable,
                                 "Couldn't access platform secure storage: no bus"};
  });
  const auto reply = secret_set({{"key", "openrouter-api-key"}, {"value", "or"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "No system keyring answers, so this value is kept only until Nubix quits "
            "(Couldn't access platform secure storage: no bus)");
}

TEST_F(SecretCommands, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    std::function<std::expected<Json, std::string>(const Json&)> command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {secret_present, Json::object(), "invalid args `key` for command `secret_present`: command secret_present missing required key key"},
      {secret_set, {{"key", "github-token"}}, "invalid args `value` for command `secret_set`: command secret_set missing required key value"},
      {secret_set, {{"key", 5}, {"value", "x"}}, "invalid args `key` for command `secret_set`: invalid type: integer `5`, expected a string"},
      {secret_clear, {{"key", nullptr}}, "invalid args `key` for command `secret_clear`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto reply = c.command(c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_TRUE(store->entries().empty());
}

// A store whose list call (the start's question) waits until the test lets it go; the first
// `timeouts` releases end the call as the bus ends a call that waited out its time limit.
struct HeldStore {
  explicit HeldStore(int timeouts = 0) : timeouts_left(timeouts) {
    store->set_fault([this](Op op, std::string_view, std::string_view name) -> std::optional<platform::SecretError> {
      if (op == Op::List) return held_list();
      if (op == Op::Write && refused.contains(std::string(name)))
        return platform::SecretError{platform::SecretError::Kind::Failure, "Platform secure storage failure: boom"};
      return std::nullopt;
    });
  }
  std::optional<platform::SecretError> held_list() {
    std::unique_lock lock(mutex);
    ++lists;
    changed.notify_all();
    // Bounded only so that a failing run ends.
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return releases > 0; });
    if (releases > 0) --releases;
    if (timeouts_left == 0) return std::nullopt;
    --timeouts_left;
    return platform::SecretError{platform::SecretError::Kind::Unavailable,
                                 "Couldn't access platform secure storage: Timeout was reached", true};
  }
  void release() {
    std::lock_guard lock(mutex);
    ++releases;
    changed.notify_all();
  }
  bool wait_for_lists(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return lists >= count; });
  }
  std::optional<std::string> stored(const std::string& name) const {
    auto all = store->entries();
    auto it = all.find({std::string(kAppIdentifier), name});
    if (it == all.end()) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<platform::fake::MemoryCredentialStore> store = std::make_shared<platform::fake::MemoryCredentialStore>();
  std::set<std::string> refused;  // names whose writes the store refuses; set before the start
  std::mutex mutex;
  std::condition_variable changed;
  int lists = 0;
  int releases = 0;
  int timeouts_left;
};

class CredentialStoreAtStart : public ::testing::Test {
 protected:
  void TearDown() override { set_credential_store(nullptr); }
  std::string log() { return test::read_file(local_data_dir() / "nubix.log"); }
  // The line is written on the asking thread once the hand-over is done.
  bool wait_for_log(const std::string& line) {
    return test::eventually([&] { return log().find(line) != std::string::npos; });
  }
  test::TempEnv env;
};

// A key set while the keyring was late is in the keyring once it answers, so is a key cleared
// meanwhile; until then nothing waits on the keyring and reads see what the run set.
TEST_F(CredentialStoreAtStart, AKeyringThatAnswersLateGetsWhatWasChangedMeanwhile) {
  HeldStore held;
  auto& store = held.store;
  ASSERT_TRUE(store->write(kAppIdentifier, "github-token", "ghp_old"));
  ASSERT_TRUE(store->write(kAppIdentifier, "gitea-token", "gt_old"));
  ASSERT_TRUE(store->write(kAppIdentifier, "n8n-url", "https://n8n.example"));
  held.refused = {"stripe-api-key"};
  set_credential_store(store);
  EXPECT_FALSE(check_credential_store_answers(std::chrono::milliseconds(200)));
  EXPECT_NE(log().find("secrets: the keyring did not answer within 0.2 s; new secrets are kept in memory until it does"),
            std::string::npos);
  const int asked = store->calls();

  EXPECT_EQ(api_secret("github-token"), std::nullopt);
  const auto kept = set_api_secret("github-token", "ghp_new");
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().starts_with("No system keyring answers, so this value is kept only until Nubix quits"))
      << kept.error();
  (void)set_api_secret("gitlab-token", "glpat-run");
  (void)set_api_secret("stripe-api-key", "sk_run");
  EXPECT_EQ(secret_clear({{"key", "gitea-token"}}).value(), nullptr);
  EXPECT_EQ(api_secret("github-token"), "ghp_new");
  EXPECT_EQ(api_secret("gitlab-token"), "glpat-run");
  EXPECT_EQ(api_secret("gitea-token"), std::nullopt);
  EXPECT_EQ(credential_store()->list(kAppIdentifier).value(),
            (std::vector<std::string>{"github-token", "gitlab-token", "stripe-api-key"}));
  EXPECT_EQ(store->calls(), asked);

  held.release();
  ASSERT_TRUE(wait_for_log("secrets: the keyring answered after the start; new secrets go to it again")) << log();
  EXPECT_EQ(held.stored("github-token"), "ghp_new");
  EXPECT_EQ(held.stored("gitlab-token"), "glpat-run");
  EXPECT_EQ(held.stored("gitea-token"), std::nullopt);
  EXPECT_EQ(api_secret("n8n-url"), "https://n8n.example");

  // The write the keyring refused is logged by name, and the run keeps reading the key it set.
  EXPECT_EQ(held.stored("stripe-api-key"), std::nullopt);
  EXPECT_NE(log().find("secrets: stripe-api-key could not be written to the keyring and stays in memory: "
                       "Platform secure storage failure: boom"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("sk_run"), std::string::npos);
  EXPECT_EQ(api_secret("stripe-api-key"), "sk_run");
  held.refused.clear();
  ASSERT_TRUE(set_api_secret("stripe-api-key", "sk_later"));
  EXPECT_EQ(held.stored("stripe-api-key"), "sk_later");
  EXPECT_EQ(api_secret("stripe-api-key"), "sk_later");
}

// What asks the store while the start's question is still open waits for its outcome (at most
// the limit) instead of going to a store that may take the bus's 25 s; the program asks before
// its pages start, and they read keys at once.
TEST_F(CredentialStoreAtStart, CallsBeforeTheOutcomeWaitForIt) {
  HeldStore held;
  ASSERT_TRUE(held.store->write(kAppIdentifier, "resend-api-key", "re_kept"));
  set_credential_store(held.store);
  const int before = held.store->calls();
  start_credential_store_check(std::chrono::milliseconds(200));
  ASSERT_TRUE(held.wait_for_lists(1));
  EXPECT_EQ(api_secret("resend-api-key"), std::nullopt);
  EXPECT_EQ(held.store->calls(), before + 1);  // the start's question only
  EXPECT_NE(log().find("secrets: the keyring did not answer within 0.2 s"), std::string::npos) << log();
  held.release();
  ASSERT_TRUE(wait_for_log("secrets: the keyring answered after the start")) << log();
  EXPECT_EQ(api_secret("resend-api-key"), "re_kept");
}

// All went in: the keyring is the store again. A store that answers in time stays the store.
TEST_F(CredentialStoreAtStart, TheKeyringIsTheStoreAgainOnceAllWentIn) {
  HeldStore held;
  set_credential_store(held.store);
  EXPECT_FALSE(check_credential_store_answers(std::chrono::milliseconds(200)));
  EXPECT_NE(credential_store(), held.store);
  (void)set_link_secret("phone-link-token", "pair-me");
  held.release();
  ASSERT_TRUE(wait_for_log("secrets: the keyring answered after the start")) << log();
  EXPECT_EQ(credential_store(), held.store);
  EXPECT_EQ(held.stored("phone-link-token"), "pair-me");

  auto answering = std::make_shared<platform::fake::MemoryCredentialStore>();
  set_credential_store(answering);
  EXPECT_TRUE(check_credential_store_answers(std::chrono::seconds(30)));
  EXPECT_EQ(credential_store(), answering);
}

// A call that ends because it waited out the bus's time limit is no answer: the store is not put
// back (each read would wait as long again), the run keeps its keys in memory and asks again.
TEST_F(CredentialStoreAtStart, ACallThatTimedOutIsNoAnswer) {
  HeldStore held(/*timeouts=*/1);
  set_credential_store(held.store);
  EXPECT_FALSE(check_credential_store_answers(std::chrono::milliseconds(200)));
  (void)set_api_secret("vercel-token", "vc_run");
  held.release();  // the first call times out
  ASSERT_TRUE(held.wait_for_lists(2));
  EXPECT_EQ(log().find("secrets: the keyring answered"), std::string::npos) << log();
  EXPECT_NE(credential_store(), held.store);
  EXPECT_EQ(api_secret("vercel-token"), "vc_run");
  EXPECT_EQ(held.stored("vercel-token"), std::nullopt);

  held.release();  // the second one answers
  ASSERT_TRUE(wait_for_log("secrets: the keyring answered after the start")) << log();
  EXPECT_EQ(held.stored("vercel-token"), "vc_run");
  EXPECT_EQ(credential_store(), held.store);
}

}  // namespace
