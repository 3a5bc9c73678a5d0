// The island's outfit, plan usage, weekly recap and service cards from the page commands, called as
// the island window through the dispatcher, to TLS phones on loopback that asked for different
// capabilities under different switches.
#include <gtest/gtest.h>

#include "app/shell/command_args.h"
#include "app/commands/commands.h"
#include "app/foundation/runtime.h"
#include "app/foundation/secrets.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "app/phone_link/phone_link.h"
#include "platform/fake/secret_store.h"
#include "tests/phone_link/stop_runtime.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/fake_phone.h"
#include "tests/support/program.h"

namespace {

// A phone reads this line right after the welcome, ahead of the stored records, because these
// tests have no sessions. It has to be consumed before a record can be compared.
const std::string kNoSessions = R"({"type":"sessions","sessions":[]})";
const std::string kGuard = "only the island may publish to the phone";

// The outfit goes into the JSON unescaped, so it has to be a plain name such as bow.
std::string prefs(const std::string& outfit) { return R"({"type":"prefs","outfit":")" + outfit + "\"}"; }

// Commands go through the dispatcher in h and act on link, while the phones connect to the server
// of that same link. Tests start the link themselves, so they can also publish while it is off;
// TearDown stops it either way.
class MirrorLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_credential_store(store);
    Settings settings = default_settings();
    // With these switches on and both services allowed, what a phone is sent depends on the
    // capabilities it asks for. A test that needs a narrower choice changes the settings before
    // the phone joins.
    settings.phoneUsage = true;
    settings.phoneRecap = true;
    settings.phoneDetails = true;
    settings.phoneServices = {"integration_stripe", "integration_github"};
    install_live_settings(settings);
    // The harness and the fixture share one PhoneLink, so a command issued as a window reaches the
    // same link the test starts and its phones connect to.
    h.states->manage("link", link);
    register_phone_commands(h.dispatcher);
  }
  void TearDown() override {
    std::shared_ptr<Admission> admission;
    {
      // The admission is fetched before the stop, while the server can still be reached, and under
      // the mutex that guards it. The shared pointer keeps the counts readable for the wait below;
      // it stays null if the link was not started.
      std::lock_guard lock(link->server_mutex);
      if (link->server) admission = link->server->context->admission;
    }
    stop_phone_link(*link);
    // The sessions close after the stop; the runtime must not stop under one that is still closing.
    if (admission) EXPECT_TRUE(test::eventually([&] { return admission->counts().open == 0; }));
    set_credential_store(nullptr);
  }

  uint16_t port() {
    // The server pointer is read under its mutex. A result of 0 means the link has not been
    // started, so phones are created only after start_phone_link.
    std::lock_guard lock(link->server_mutex);
    return link->server ? link->server->port : 0;
  }
  // A phone past its hello and welcome; the lines of its subscription are left to the test.
  std::unique_ptr<test::TlsPhone> phone(const char* from, const std::string& caps) {
    // Any failed step gives nullptr, which the tests assert on before they read. The token is
    // dereferenced unchecked, so it must already be stored when a phone is made. Each phone within
    // a test uses its own loopback address.
    auto p = std::make_unique<test::TlsPhone>(from, port());
    if (!p->ok() || !p->hello(*link_secret("phone-link-token"), caps)) return nullptr;
    const auto welcome = p->read_line();
    if (!welcome || !welcome->starts_with(R"({"type":"welcome")")) return nullptr;
    return p;
  }
  // Publishes an outfit no phone has seen yet: the next line of a prefs phone proves that nothing
  // was sent to it before.
  std::string mark() {
    // Two names take turns because an unchanged outfit is not sent: the first call publishes bow,
    // the second scarf, the third bow again. No test publishes these names in another way, so a
    // mark differs from the stored outfit and goes out.
    const std::string outfit = marks_[next_mark_++ % 2];
    EXPECT_EQ(h.ok("island", "phone_link_publish_prefs", Json{{"outfit", outfit}}), Json(nullptr));
    return prefs(outfit);
  }

  std::shared_ptr<platform::fake::MemoryCredentialStore> store = std::make_shared<platform::fake::MemoryCredentialStore>();
  std::shared_ptr<PhoneLink> link = std::make_shared<PhoneLink>(link_secrets());
  test::Harness h;
  const char* marks_[2] = {"bow", "scarf"};
  int next_mark_ = 0;
};

// The input is chosen so that the cleaning shows in kUsageLine: 37.5 percent rounds to 38, 250
// credits are capped at 99, the plan loses its parentheses, and the null codex leaves no key
// behind.
const Json kUsage = Json::parse(
    R"J({"claude":{"fiveHour":{"usedPct":37.5,"resetsAt":1760000000000},"resetCredits":250,"planType":"Max (20x)"},"codex":null})J");
const std::string kUsageLine =
    R"({"type":"usage","claude":{"fiveHour":{"pct":38,"resetsAt":1760000000000},"resetCredits":99,"plan":"Max 20x"}})";

TEST_F(MirrorLinkTest, OnlyTheIslandPublishesAndMalformedRecordsGetTheArgumentErrorFirst) {
  const struct {
    const char* name;
    Json args;
  } valid[] = {{"phone_link_publish_prefs", {{"outfit", "crown"}}},
               {"phone_link_publish_usage", {{"usage", kUsage}}},
               {"phone_link_publish_recap", {{"recap", Json::object()}}},
               {"phone_link_publish_services", {{"services", Json::array()}}}};
  for (const auto& [name, args] : valid) {
    SCOPED_TRACE(name);
    // The arguments are well formed here, so the refusal comes from the check on the calling
    // window alone.
    EXPECT_EQ(h.call("settings", name, args)->error, kGuard);
    EXPECT_EQ(h.ok("island", name, args), Json(nullptr)) << "the link is off: answered, nothing kept";
  }
  const struct {
    const char* name;
    const char* key;
    Json value;
    // A null problem means that only the start of the message is compared, and the wording after
    // the command name is left open.
    const char* problem;
  } malformed[] = {
      {"phone_link_publish_usage", "usage", nullptr, "invalid type: null, expected struct UsageIn"},
      {"phone_link_publish_usage", "usage", Json::parse(R"({"claude":{"resetCredits":1.5}})"),
       "invalid type: floating point `1.5`, expected u32"},
      {"phone_link_publish_usage", "usage", Json::parse(R"({"codex":{"fiveHour":{"usedPct":"9"}}})"),
       "invalid type: string \"9\", expected f64"},
      {"phone_link_publish_usage", "usage", Json::parse(R"({"claude":{"updatedAt":-1}})"), nullptr},
      {"phone_link_publish_recap", "recap", nullptr, "invalid type: null, expected struct RecapIn"},
      {"phone_link_publish_recap", "recap", Json::parse(R"({"sessions":"3"})"), "invalid type: string \"3\", expected f64"},
      {"phone_link_publish_recap", "recap", Json::parse(R"({"week":20250310})"), nullptr},
      {"phone_link_publish_services", "services", Json::parse(R"({"id":"integration_github"})"), nullptr},
      {"phone_link_publish_services", "services", Json::parse(R"([{"id":"integration_github","title":5}])"),
       "invalid type: integer `5`, expected a string"},
      {"phone_link_publish_services", "services", Json::parse(R"([{"id":"integration_github","items":{}}])"), nullptr},
      {"phone_link_publish_services", "services", Json::parse(R"([7])"), nullptr},
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(std::string(m.name) + " " + m.value.dump());
    // Both windows get the argument error, even settings, which may not publish at all: arguments
    // are parsed before the caller is checked. In the opposite order, settings would get kGuard
    // here.
    for (const char* window : {"settings", "island"}) {
      const auto reply = h.call(window, m.name, Json{{m.key, m.value}});
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->kind, CommandReply::Kind::error);
      const std::string start = std::string("invalid args `") + m.key + "` for command `" + m.name + "`: ";
      EXPECT_TRUE(reply->error.starts_with(start)) << reply->error;
      if (m.problem) {
        EXPECT_EQ(reply->error, start + m.problem);
      }
    }
  }
  // A missing key is reported the same way as a malformed value, again ahead of the window check.
  EXPECT_TRUE(h.call("settings", "phone_link_publish_prefs", Json::object())->error.starts_with("invalid args `outfit`"));

  // Nothing published while the link was off was kept.
  ASSERT_TRUE(start_phone_link(*link));
  // This phone asks for all four kinds of record, so anything kept from the calls above would
  // arrive between the sessions line and the mark.
  auto p = phone("127.0.0.2", R"(["prefs","usage","recap","services"])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->read_line(), kNoSessions);
  const std::string marked = mark();  // published before the read below waits for it
  EXPECT_EQ(p->read_line(), marked);
}

TEST_F(MirrorLinkTest, UsageAndOutfitReachThePhonesThatAskedOnlyWhenTheyChange) {
  ASSERT_TRUE(start_phone_link(*link));
  auto usage = phone("127.0.0.2", R"(["prefs","usage"])");
  auto plain = phone("127.0.0.3", R"(["prefs"])");
  ASSERT_TRUE(usage && plain);
  EXPECT_EQ(usage->read_line(), kNoSessions);
  EXPECT_EQ(plain->read_line(), kNoSessions);

  // Three calls give one line: the second repeats the stored outfit, and the third differs in case
  // and is not a known name. The command still answers null for both, so only the phones show that
  // nothing was sent.
  for (const char* outfit : {"partyHat", "partyHat", "PartyHat"})
    EXPECT_EQ(h.ok("island", "phone_link_publish_prefs", Json{{"outfit", outfit}}), Json(nullptr));
  EXPECT_EQ(h.ok("island", "phone_link_publish_usage", Json{{"usage", kUsage}}), Json(nullptr));
  EXPECT_EQ(h.ok("island", "phone_link_publish_usage", Json{{"usage", kUsage}}), Json(nullptr));
  // The mark follows the repeated calls, so a duplicate line would be read before it. Both phones
  // ask for prefs and can be checked with the same mark.
  std::string m = mark();
  EXPECT_EQ(usage->read_line(), prefs("partyHat"));
  EXPECT_EQ(usage->read_line(), kUsageLine);
  EXPECT_EQ(usage->read_line(), m) << "the same outfit and usage again send nothing";
  EXPECT_EQ(plain->read_line(), prefs("partyHat"));
  EXPECT_EQ(plain->read_line(), m) << "no usage line without the usage capability";

  // A phone that joins later gets the stored outfit and usage among its first lines.
  auto late = phone("127.0.0.4", R"(["prefs","usage"])");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->read_line(), kNoSessions);
  // The stored outfit is the latest one, the mark, and not the partyHat that the earlier phones
  // saw first.
  EXPECT_EQ(late->read_line(), m);
  EXPECT_EQ(late->read_line(), kUsageLine);

  // Two null providers leave no usable window, so there is no usage line to store. The hub then
  // withdraws the old one with the short form checked below.
  EXPECT_EQ(h.ok("island", "phone_link_publish_usage", Json{{"usage", {{"claude", nullptr}, {"codex", nullptr}}}}),
            Json(nullptr));
  EXPECT_EQ(usage->read_line(), R"({"type":"usage"})");
  auto after = phone("127.0.0.5", R"(["prefs","usage"])");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->read_line(), kNoSessions);
  EXPECT_EQ(after->read_line(), m);
  const std::string marked = mark();
  EXPECT_EQ(after->read_line(), marked) << "nothing stored after the withdrawal";
}

TEST_F(MirrorLinkTest, RecapAndCardsFollowEachPhonesDetailsAndAllowedServices) {
  ASSERT_TRUE(start_phone_link(*link));
  auto basic = phone("127.0.0.2", R"(["prefs","recap","services"])");
  auto detailed = phone("127.0.0.3", R"(["prefs","recap","details"])");
  // The allowed services are taken when a phone joins. The two phones above joined under both ids,
  // and basic keeps seeing both cards below; stripe joins after the change and sees one.
  ASSERT_TRUE(change_own_settings([](Settings& s) { s.phoneServices = {"integration_stripe"}; }));
  auto stripe = phone("127.0.0.4", R"(["prefs","services"])");
  ASSERT_TRUE(basic && detailed && stripe);
  for (auto* p : {basic.get(), detailed.get(), stripe.get()}) EXPECT_EQ(p->read_line(), kNoSessions);

  // Several values are bent on the way: 20000 minutes are capped at 10080, 0.5 sessions round up
  // to 1, and the project path shrinks to shop. The week passes although February has no 31st, as
  // only its shape and ranges are checked.
  const Json recap = {{"week", "2025-02-31"}, {"minutes", 20000},     {"sessions", 0.5},
                      {"files", 2},           {"linesAdded", 10},     {"linesRemoved", 4},
                      {"commands", 7},        {"allowed", 3},         {"denied", 1},
                      {"topAgent", "Claude"}, {"topProject", "/home/me/shop"}};
  EXPECT_EQ(h.ok("island", "phone_link_publish_recap", Json{{"recap", recap}}), Json(nullptr));
  // The closing brace is left off so that the same text serves both variants: one ends here, the
  // other adds the project first.
  const std::string basic_line =
      R"({"type":"recap","week":"2025-02-31","minutes":10080,"sessions":1,"files":2,"added":10,"removed":4,"commands":7,"allowed":3,"denied":1,"topAgent":"Claude")";
  EXPECT_EQ(basic->read_line(), basic_line + "}");
  EXPECT_EQ(detailed->read_line(), basic_line + R"(,"project":"shop"})");

  // The second GitHub entry repeats an id and is dropped, so the first one's title and headline
  // stand. The Stripe entry has neither items nor reason: it goes out with an empty items array
  // and no reason key.
  const Json cards = Json::parse(
      R"([{"id":"integration_github","title":"GitHub","headline":"3 PRs","items":[{"label":"#1","detail":"fix"}],"reason":"pull requests"},)"
      R"({"id":"integration_github","title":"again"},{"id":"integration_stripe","title":"Stripe","headline":"$10"}])");
  EXPECT_EQ(h.ok("island", "phone_link_publish_services", Json{{"services", cards}}), Json(nullptr));
  const std::string github_card =
      R"({"id":"integration_github","title":"GitHub","headline":"3 PRs","items":[{"label":"#1","detail":"fix"}],"reason":"pull requests"})";
  const std::string stripe_card = R"({"id":"integration_stripe","title":"Stripe","headline":"$10","items":[]})";
  EXPECT_EQ(basic->read_line(), R"({"type":"services","services":[)" + github_card + "," + stripe_card + "]}");
  EXPECT_EQ(stripe->read_line(), R"({"type":"services","services":[)" + stripe_card + "]}");

  // GitHub changes: the Stripe-only phone hears nothing of it.
  Json changed = cards;
  changed[0]["headline"] = "4 PRs";
  EXPECT_EQ(h.ok("island", "phone_link_publish_services", Json{{"services", changed}}), Json(nullptr));
  EXPECT_NE(basic->read_line().value_or("").find("4 PRs"), std::string::npos);
  // If the GitHub change had reached the stripe phone, that line would come before this mark.
  std::string m = mark();
  EXPECT_EQ(stripe->read_line(), m);

  // A phone that joins gets its own view and the variant of the recap for its flags.
  ASSERT_TRUE(change_own_settings([](Settings& s) { s.phoneServices = {"integration_github"}; }));
  auto github = phone("127.0.0.5", R"(["prefs","services","recap"])");
  ASSERT_TRUE(github);
  EXPECT_EQ(github->read_line(), kNoSessions);
  EXPECT_EQ(github->read_line(), m);
  EXPECT_TRUE(github->read_line().value_or("").starts_with(R"({"type":"services","services":[{"id":"integration_github")"));
  EXPECT_EQ(github->read_line(), basic_line + "}");

  // The GitHub card goes: its phone gets the empty form; the recap is withdrawn with {}.
  EXPECT_EQ(h.ok("island", "phone_link_publish_services", Json{{"services", Json::array({cards[2]})}}), Json(nullptr));
  EXPECT_EQ(github->read_line(), R"({"type":"services","services":[]})");
  // An empty object has neither a valid week nor any sessions, so it does not count as a recap and
  // the stored one is withdrawn.
  EXPECT_EQ(h.ok("island", "phone_link_publish_recap", Json{{"recap", Json::object()}}), Json(nullptr));
  EXPECT_EQ(github->read_line(), R"({"type":"recap"})");
  // This phone did not ask for services, so the mark is the first line waiting after its recap,
  // and the withdrawal comes next.
  EXPECT_EQ(detailed->read_line(), m);
  EXPECT_EQ(detailed->read_line(), R"({"type":"recap"})");
}

}  // namespace
