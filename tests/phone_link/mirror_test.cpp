// The island's outfit, plan usage, weekly recap and service cards as the phones see them: the line
// builders as tables, and the hub's store, compare and fan-out over real outgoing queues for
// phones with different capabilities, up to what a phone that joins later is sent.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/phone_link/hub.h"
#include "app/phone_link/island_mirror.h"
#include "tests/phone_link/hub_phone.h"

namespace {

using test::FakePhone;
using Lines = std::vector<std::string>;

const std::string kNoSessions = R"({"type":"sessions","sessions":[]})";
// The expected lines below spell this number out as 1760000000000, so the two have to change
// together.
constexpr uint64_t R = 1'760'000'000'000;

// An absent value becomes the word none, so a table can hold plain strings for both outcomes.
std::string dump(const std::optional<Json>& j) { return j ? j->dump() : "none"; }

// A finite percentage is clamped to 0 through 100 and rounded with halves going up, so 2.5 gives 3
// and 99.5 gives 100. Infinity is not clamped to 100: like NaN, it drops the whole window, as does
// a reset time of 0.
TEST(UsageLines, WindowsArePercentClampedRoundedAndNeedAResetTime) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::optional<WindowIn> in;
    std::string out;
  } cases[] = {
      {WindowIn{37.5, R}, R"({"pct":38,"resetsAt":1760000000000})"},
      {WindowIn{150, 5}, R"({"pct":100,"resetsAt":5})"},
      {WindowIn{-3, 5}, R"({"pct":0,"resetsAt":5})"},
      {WindowIn{0.4, 5}, R"({"pct":0,"resetsAt":5})"},
      {WindowIn{99.5, 5}, R"({"pct":100,"resetsAt":5})"},
      {WindowIn{2.5, 5}, R"({"pct":3,"resetsAt":5})"},
      {WindowIn{50, 0}, "none"},
      {WindowIn{nan, 5}, "none"},
      {WindowIn{inf, 5}, "none"},
      {std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(dump(window_json(c.in)), c.out);
  }
}

// Characters outside the kept set are removed, not replaced, and the ends are trimmed afterwards.
// The limit is 20 kept characters: the 30 letters in the table are cut after t, while 25
// parentheses before an x still leave room for it.
TEST(UsageLines, PlanNamesKeepAsciiLettersDigitsHyphensAndSpaces) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Max (20x)", "Max 20x"},
      {"Pro \xE2\x80\x94 Team", "Pro  Team"},  // the em dash goes, both spaces stay
      {"Caf\xC3\xA9 plan", "Caf plan"},
      {"!!!", ""},
      {"abcdefghijklmnopqrstuvwxyzabcd", "abcdefghijklmnopqrst"},
      {"  pro-plus  ", "pro-plus"},
      {"(((((((((((((((((((((((((x", "x"},  // skipped characters do not count toward the 20
  };
  for (const auto& c : cases) EXPECT_EQ(plan_name(c.in), c.out) << c.in;
}

TEST(UsageLines, ProvidersWithoutAUsableWindowAreLeftOut) {
  // The 250 credits show the cap of 99. The provider given as nullopt leaves no codex key, not
  // even a null one.
  PlanIn claude{.five_hour = WindowIn{37.5, R}, .reset_credits = 250, .plan_type = "Max (20x)"};
  EXPECT_EQ(*usage_line({claude, std::nullopt}),
            R"({"type":"usage","claude":{"fiveHour":{"pct":38,"resetsAt":1760000000000},"resetCredits":99,"plan":"Max 20x"}})");

  // The fields are positional here: the two windows, the credits, the plan and the update time.
  // The plan consists of skipped characters only, so its key is left out instead of being written
  // empty.
  PlanIn full{WindowIn{1, 2}, WindowIn{3, 4}, 7, "!!", 99};
  EXPECT_EQ(*usage_line({full, full}),
            R"({"type":"usage","claude":{"fiveHour":{"pct":1,"resetsAt":2},"sevenDay":{"pct":3,"resetsAt":4},"resetCredits":7,"updatedAt":99},)"
            R"("codex":{"fiveHour":{"pct":1,"resetsAt":2},"sevenDay":{"pct":3,"resetsAt":4},"resetCredits":7,"updatedAt":99}})");

  // A reset time of 0 makes the only window unusable, and that drops the provider together with
  // its credits, plan and update time. If no provider is left there is no line at all, which the
  // hub takes as a withdrawal.
  PlanIn no_window{.five_hour = WindowIn{20, 0}, .reset_credits = 3, .plan_type = "Pro", .updated_at = 5};
  EXPECT_EQ(dump(plan_json(no_window)), "none");
  EXPECT_FALSE(usage_line({no_window, std::nullopt}));
  EXPECT_EQ(*usage_line({no_window, full}), R"({"type":"usage","codex":)" + plan_json(full)->dump() + "}");
  EXPECT_FALSE(usage_line({}));
}

// The week must have four digits, two and two with hyphens between, a month from 01 to 12 and a
// day from 01 to 31. Sessions must be finite and round to at least 1, so 0.5 makes a recap and
// 0.49 does not.
TEST(RecapLines, WeekAndSessionsDecideWhetherThereIsARecap) {
  const struct {
    const char* week;
    double sessions;
    bool recap;
  } cases[] = {
      {"2025-03-10", 3, true},
      {"2025-02-31", 3, true},  // no calendar check
      {"0000-12-01", 1, true},
      {"2025-13-01", 3, false},
      {"2025-00-01", 3, false},
      {"2025-01-00", 3, false},
      {"2025-01-32", 3, false},
      {"2025-1-01", 3, false},
      {"2025/01/01", 3, false},
      {"2025-0a-01", 3, false},
      {"", 3, false},
      {"2025-03-10", 0.5, true},
      {"2025-03-10", 0.49, false},
      {"2025-03-10", 0, false},
      {"2025-03-10", -2, false},
      {"2025-03-10", std::numeric_limits<double>::infinity(), false},
      {"2025-03-10", std::nan(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.week) + " " + std::to_string(c.sessions));
    EXPECT_EQ(is_recap({.week = c.week, .sessions = c.sessions}), c.recap);
  }
}

// Counts are rounded and held between 0 and the given cap, and NaN becomes 0. The 1e300 case
// matters because a double that large fits no integer type, so the cap has to apply before the
// conversion.
TEST(RecapLines, CountsAreRoundedCappedAndWrittenAsIntegers) {
  EXPECT_EQ(recap_count(20000, 10080), 10080u);
  EXPECT_EQ(recap_count(-5, 10080), 0u);
  EXPECT_EQ(recap_count(2.5, 10), 3u);
  EXPECT_EQ(recap_count(2.49, 10), 2u);
  EXPECT_EQ(recap_count(1e300, 10'000'000), 10'000'000u);
  EXPECT_EQ(recap_count(std::nan(""), 10), 0u);

  // Each odd value tests one rule: 2.5 files become 3, 12 million denied are capped at 10 million,
  // and the slash at the end of the project path does not hide the name shop.
  const RecapIn in{.week = "2025-03-10", .minutes = 20000, .sessions = 0.5, .files = 2.5, .lines_added = 10,
                   .lines_removed = 4, .commands = 7, .allowed = 3, .denied = 12'000'000, .top_agent = "Claude Code",
                   .top_project = "/home/me/shop/"};
  const auto lines = recap_lines(in);
  ASSERT_TRUE(lines);
  // This is the shared part without its closing brace: the detailed line must be the basic one
  // plus the project and nothing else.
  const std::string basic =
      R"({"type":"recap","week":"2025-03-10","minutes":10080,"sessions":1,"files":3,"added":10,"removed":4,)"
      R"("commands":7,"allowed":3,"denied":10000000,"topAgent":"Claude Code")";
  EXPECT_EQ(lines->basic, basic + "}");
  EXPECT_EQ(lines->detailed, basic + R"(,"project":"shop"})");

  RecapIn big = in;
  // The cap on sessions is 100000. An absent agent leaves its key out, and a path with backslashes
  // is cut to its last part in the same way as one with slashes.
  big.sessions = 250000;
  big.top_agent.reset();
  big.top_project = "C:\\Users\\me\\repo\\";
  const auto capped = recap_lines(big);
  EXPECT_NE(capped->basic.find(R"("sessions":100000,)"), std::string::npos);
  EXPECT_EQ(capped->basic.find("topAgent"), std::string::npos);
  EXPECT_TRUE(capped->detailed.ends_with(R"("denied":10000000,"project":"repo"})"));

  // None of these leaves a usable last name: dots alone, slashes alone, or control characters that
  // are removed. Without a project, the detailed line is the same text as the basic one.
  for (const char* project : {".", "..", "///", "\x01\x02"}) {
    big.top_project = project;
    EXPECT_EQ(recap_lines(big)->detailed, recap_lines(big)->basic) << "no project for " << project;
  }
}

// Unlike plan names, labels keep letters of other scripts, and also underscores, dots and hyphens.
// The limit counts 24 kept characters: in the last row the # signs are skipped for free, and x is
// the 24th letter.
TEST(RecapLines, AgentLabelsKeepUnicodeLettersAndDigits) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Claude Code", "Claude Code"},
      {"!!! ???", ""},
      {" codex", "codex"},
      {"gemini_cli-2.5 (beta)", "gemini_cli-2.5 beta"},
      {"K\xC3\xB6nig \xE6\x97\xA5\xE6\x9C\xAC", "K\xC3\xB6nig \xE6\x97\xA5\xE6\x9C\xAC"},
      {std::string(40, 'a'), std::string(24, 'a')},
      {"#a#b#c#d#e#f#g#h#i#j#k#l#m#n#o#p#q#r#s#t#u#v#w#x#y#z", "abcdefghijklmnopqrstuvwx"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_label(c.in), c.out) << c.in;
}

TEST(ServiceCards, CleaningKeepsKnownIdsOnceAndCutsTheTexts) {
  std::vector<ServiceIn> in = {
      {.id = "integration_github", .title = std::string(30, 't'), .headline = "3 open\nPRs", .reason = "\x01 \x02"},
      {.id = "integration_github", .title = "second"},
      {.id = " integration_stripe"},
      {.id = "Integration_stripe"},
      {.id = "bogus"},
      {.id = "integration_stripe",
       .title = "   ",
       .items = {{"one", "1"}, {"", "skipped"}, {"three", std::string(70, 'd')}, {"four", ""}, {"five", "5"}},
       .reason = " payments "},
  };
  const auto cards = clean_services(in);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].title, std::string(24, 't'));
  // The newline is removed without a space in its place, which joins the two words.
  EXPECT_EQ(cards[0].headline, "3 openPRs");
  // A reason that is empty after cleaning becomes absent, whereas the blank title of the second
  // card stays as an empty string and the card is kept.
  EXPECT_FALSE(cards[0].reason);
  EXPECT_EQ(cards[1].title, "");
  // Three of the five items remain: the one without a label is skipped, and five lies beyond the
  // limit. An empty detail is no reason to drop an item, and a long one is cut at 60 characters.
  const std::vector<ServiceItem> items = {{"one", "1"}, {"three", std::string(60, 'd')}, {"four", ""}};
  EXPECT_EQ(cards[1].items, items);
  EXPECT_EQ(cards[1].reason, "payments");

  // GitHub comes out first, as in the cleaned list, although the allowed ids name Stripe first.
  EXPECT_EQ(*services_line(cards, {"integration_stripe", "integration_github"}),
            R"({"type":"services","services":[{"id":"integration_github","title":"tttttttttttttttttttttttt","headline":"3 openPRs","items":[]},)"
            R"({"id":"integration_stripe","title":"","headline":"","items":[{"label":"one","detail":"1"},{"label":"three","detail":")" +
                std::string(60, 'd') + R"("},{"label":"four","detail":""}],"reason":"payments"}]})");
  EXPECT_EQ(services_line(cards, {"integration_stripe"})->find("github"), std::string::npos);
  // With no visible card the builder returns nothing, not an empty list. The hub has to tell apart
  // a phone that has lost its last card from one that had none.
  EXPECT_FALSE(services_line(cards, {"integration_vercel"}));
  EXPECT_FALSE(services_line(cards, {}));
}

// Every test gets a fresh hub. Joining empties the queue at once, so a later drain shows only what
// was published since; tests that check the first lines subscribe directly instead of calling
// join.
struct MirrorHub : ::testing::Test {
  PhoneHub hub;
  void join(FakePhone& phone, PhoneCaps caps = {}) {
    // The subscription is kept in the phone, since tests later read its dropped flag.
    phone.sub = hub.hub_subscribe(phone.queue->sender(), 0, std::move(caps));
    phone.drain();
  }
  // A phone whose queue has room for nothing more.
  void join_full(FakePhone& phone, PhoneCaps caps) {
    join(phone, std::move(caps));
    // Pushing until the queue refuses avoids depending on its size. It comes after the drain in
    // join, which would otherwise make room again.
    while (phone.own->try_push(OutgoingItem::line("filler")) == PushResult::queued) {
    }
  }
};

TEST_F(MirrorHub, PrefsGoOnlyToPhonesWithPrefsAndOnlyWhenTheOutfitChanges) {
  FakePhone prefs, plain;
  join(prefs, {.prefs = true});
  join(plain);
  const std::string party = R"({"type":"prefs","outfit":"partyHat"})";
  const std::string crown = R"({"type":"prefs","outfit":"crown"})";
  // Seven calls give three lines. The repeat, the wrong case, the empty name and tophat change
  // nothing, not even the stored outfit. The last partyHat is sent again because the comparison is
  // with crown, the outfit before it, and not with everything sent earlier.
  for (const char* outfit : {"partyHat", "partyHat", "PartyHat", "", "tophat", "crown", "partyHat"})
    hub.hub_publish_prefs(outfit);
  EXPECT_EQ(prefs.drain(), (Lines{party, crown, party}));
  EXPECT_TRUE(plain.drain().empty());
  hub.hub_publish_prefs("auto");
  EXPECT_EQ(prefs.drain(), Lines{R"({"type":"prefs","outfit":"auto"})"});
}

TEST_F(MirrorHub, UsageIsStoredWithdrawnWithTheShortFormAndSentOnlyWhenChanged) {
  FakePhone usage, plain, full;
  join(usage, {.usage = true});
  join(plain);
  join_full(full, {.usage = true});
  // A withdrawal with nothing stored must stay silent, or phones would be told to clear something
  // they were never shown.
  hub.hub_publish_usage(std::nullopt);
  EXPECT_TRUE(usage.drain().empty()) << "nothing stored, nothing withdrawn";

  const std::string line = *usage_line({PlanIn{.five_hour = WindowIn{37.5, R}}, std::nullopt});
  hub.hub_publish_usage(line);
  hub.hub_publish_usage(line);
  EXPECT_EQ(usage.drain(), Lines{line});
  EXPECT_TRUE(full.sub.dropped->load()) << "a full queue drops the phone";
  // Three phones joined; the full one is removed during the publish, and the other two stay.
  EXPECT_EQ(hub.phone_count(), 2u);

  FakePhone late;
  late.sub = hub.hub_subscribe(late.queue->sender(), 0, {.usage = true});
  EXPECT_EQ(late.drain(), (Lines{kNoSessions, line}));

  hub.hub_publish_usage(std::nullopt);
  EXPECT_EQ(usage.drain(), Lines{R"({"type":"usage"})"});
  EXPECT_EQ(late.drain(), Lines{R"({"type":"usage"})"});
  // The first withdrawal cleared the store, so this one finds nothing to take back.
  hub.hub_publish_usage(std::nullopt);
  EXPECT_TRUE(usage.drain().empty());
  EXPECT_TRUE(plain.drain().empty());

  FakePhone after;
  after.sub = hub.hub_subscribe(after.queue->sender(), 0, {.usage = true});
  EXPECT_EQ(after.drain(), Lines{kNoSessions}) << "the short form is never stored";
}

TEST_F(MirrorHub, EachRecapPhoneGetsItsVariantAndTheWithdrawal) {
  FakePhone basic, detailed, details_only;
  join(basic, {.recap = true});
  join(detailed, {.details = true, .recap = true});
  // The details capability only selects the variant of the recap. Without the recap capability
  // this phone gets neither the lines nor the withdrawal.
  join(details_only, {.details = true});
  RecapIn in{.week = "2025-03-10", .sessions = 3, .top_project = "/src/shop"};
  const auto lines = *recap_lines(in);

  hub.hub_publish_recap(std::nullopt);
  EXPECT_TRUE(basic.drain().empty());
  hub.hub_publish_recap(lines);
  hub.hub_publish_recap(lines);
  EXPECT_EQ(basic.drain(), Lines{lines.basic});
  EXPECT_EQ(detailed.drain(), Lines{lines.detailed});
  EXPECT_EQ(lines.basic.find("project"), std::string::npos);

  // Only the project changed: the basic line goes out again, since the stored pair changed.
  in.top_project = "/src/farm";
  const auto farm = *recap_lines(in);
  hub.hub_publish_recap(farm);
  // The text equals the earlier basic line, as the project is not part of it. The hub compares
  // both variants together and not the line of each phone, unlike with the service cards.
  EXPECT_EQ(basic.drain(), Lines{farm.basic});
  EXPECT_EQ(detailed.drain(), Lines{farm.detailed});

  FakePhone late_basic, late_detailed;
  late_basic.sub = hub.hub_subscribe(late_basic.queue->sender(), 0, {.recap = true});
  late_detailed.sub = hub.hub_subscribe(late_detailed.queue->sender(), 0, {.details = true, .recap = true});
  EXPECT_EQ(late_basic.drain(), (Lines{kNoSessions, farm.basic}));
  EXPECT_EQ(late_detailed.drain(), (Lines{kNoSessions, farm.detailed}));

  // One short form serves both variants, as there is no project left to tell them apart.
  hub.hub_publish_recap(std::nullopt);
  EXPECT_EQ(basic.drain(), Lines{R"({"type":"recap"})"});
  EXPECT_EQ(detailed.drain(), Lines{R"({"type":"recap"})"});
  EXPECT_TRUE(details_only.drain().empty());
}

// Cards made here differ only in id and headline, so a new headline is enough to count as a
// change.
ServiceCard card(const char* id, const char* headline) { return {.id = id, .title = id, .headline = headline}; }

TEST_F(MirrorHub, EachPhoneIsToldOnlyWhenItsOwnViewOfTheCardsChanged) {
  FakePhone stripe, github, both, none;
  // Three overlapping views and one phone without services show that changes are judged per phone:
  // the hub weighs what a phone could see before against what it can see now.
  join(stripe, {.services = {"integration_stripe"}});
  join(github, {.services = {"integration_github"}});
  join(both, {.services = {"integration_stripe", "integration_github"}});
  join(none);

  const std::vector<ServiceCard> first = {card("integration_github", "3 PRs"), card("integration_stripe", "$10")};
  hub.hub_publish_services(first);
  EXPECT_EQ(stripe.drain(), Lines{*services_line(first, {"integration_stripe"})});
  EXPECT_EQ(github.drain(), Lines{*services_line(first, {"integration_github"})});
  EXPECT_EQ(both.drain(), Lines{*services_line(first, {"integration_stripe", "integration_github"})});
  hub.hub_publish_services(first);
  EXPECT_TRUE(both.drain().empty()) << "the same list twice";

  const std::vector<ServiceCard> github_changed = {card("integration_github", "4 PRs"), card("integration_stripe", "$10")};
  hub.hub_publish_services(github_changed);
  EXPECT_TRUE(stripe.drain().empty()) << "a change it may not see costs this phone nothing";
  EXPECT_EQ(github.drain().size(), 1u);
  EXPECT_EQ(both.drain().size(), 1u);

  const std::vector<ServiceCard> stripe_only = {card("integration_stripe", "$10")};
  hub.hub_publish_services(stripe_only);
  // This phone had a card and now sees none, so it gets an explicit empty list to clear its
  // display. The phone with both ids still has one card and gets that as an ordinary line.
  EXPECT_EQ(github.drain(), Lines{R"({"type":"services","services":[]})"});
  EXPECT_EQ(both.drain(), Lines{*services_line(stripe_only, {"integration_stripe"})});
  EXPECT_TRUE(stripe.drain().empty());

  // Only the two phones that still saw the Stripe card lose something now. The github phone was
  // already sent the empty list and must not get it twice.
  hub.hub_publish_services({});
  EXPECT_EQ(stripe.drain(), Lines{R"({"type":"services","services":[]})"});
  EXPECT_TRUE(github.drain().empty()) << "it had no card left to lose";
  EXPECT_TRUE(none.drain().empty());
}

TEST_F(MirrorHub, APhoneThatJoinsGetsTheStoredRecordsInTheHubsOrder) {
  // One record of each kind is stored before anyone joins, so the lines below come from the hub's
  // store and not from a live publish.
  hub.hub_publish({}, ApprovalIn{"r-1", "S", "P", "Bash", "ls"}, 10);
  hub.hub_publish_prefs("crown");
  const std::vector<ServiceCard> cards = {card("integration_stripe", "$10")};
  hub.hub_publish_services(cards);
  const std::string usage = *usage_line({PlanIn{.seven_day = WindowIn{5, R}}, std::nullopt});
  hub.hub_publish_usage(usage);
  const auto recap = *recap_lines({.week = "2025-03-10", .sessions = 2, .top_project = "shop"});
  hub.hub_publish_recap(recap);

  FakePhone all;
  all.sub = hub.hub_subscribe(all.queue->sender(), 20,
                              {.services = {"integration_stripe"}, .details = true, .prefs = true, .usage = true, .recap = true});
  const auto lines = all.drain();
  // The size is asserted first because the code below indexes the list: sessions and the approval
  // come first, then the outfit, the cards, the usage and the recap.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[1].starts_with(R"({"type":"approval")"));
  EXPECT_EQ(Lines(lines.begin() + 2, lines.end()),
            (Lines{R"({"type":"prefs","outfit":"crown"})", *services_line(cards, {"integration_stripe"}), usage, recap.detailed}));

  FakePhone bare;
  // The stored card is for Stripe, which this phone may not see. On joining it gets no services
  // line at all; the empty form is for a phone that had a card and lost it.
  bare.sub = hub.hub_subscribe(bare.queue->sender(), 20, {.services = {"integration_github"}});
  EXPECT_EQ(bare.drain().size(), 2u) << "sessions and approval only";
}

}  // namespace
