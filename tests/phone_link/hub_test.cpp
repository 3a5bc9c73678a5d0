// The phone hub over real outgoing queues (64 items, closable) with the clock passed by hand, and
// the protocol's pure parts: token comparison, JSON depth, picks, capability grants, service ids.
#include <gtest/gtest.h>

#include "app/phone_link/hub.h"
#include "app/phone_link/outgoing_queue.h"
#include "app/phone_link/protocol.h"
#include "app/phone_link/switches.h"
#include "tests/phone_link/fixed_switches.h"
#include "tests/phone_link/hub_phone.h"

namespace {

using test::FixedSwitches;

using test::FakePhone;
using test::GetDiffCall;
using test::RecordingPhoneEvents;

// Each hub test subscribes FakePhones, makes hub calls and then drains a phone's queue, so a drain
// shows just what the hub queued for that phone since the last one. The conn id returned by
// hub_subscribe is the key for later calls on that phone, and its dropped flag records that the
// hub gave it up because a push failed. Time enters as plain millisecond numbers, so no test
// waits. The protocol and switch tests below are tables of inputs and expected results for
// functions without shared state.
std::shared_ptr<const std::string> line(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// What a hub without sessions queues first for a new phone. Lines are compared byte by byte, so
// the order of the keys matters too.
const std::string kSessions = R"({"type":"sessions","sessions":[]})";

TEST(PhoneHub, ANewPhoneGetsTheSessionsLineAndIdsAreNeverGivenTwice) {
  PhoneHub hub;
  std::vector<uint64_t> ids;
  for (int round = 0; round < 2; ++round) {
    // A round stands for one run of the link; the stop disconnects every phone.
    FakePhone a, b;
    a.sub = hub.hub_subscribe(a.queue->sender(), 1000, {});
    b.sub = hub.hub_subscribe(b.queue->sender(), 1000, {});
    EXPECT_EQ(a.drain(), std::vector<std::string>{kSessions});
    EXPECT_EQ(hub.phone_count(), 2u);
    ids.push_back(a.sub.conn);
    ids.push_back(b.sub.conn);
    hub.disconnect_all_phones("closed", "the phone link was turned off");
    // The first drain took the sessions line, so the close item is all that is left.
    EXPECT_EQ(a.drain(), std::vector<std::string>{"close closed the phone link was turned off"});
    // The flag stays false because the close item still fitted into the queue; it is set for a
    // phone that could not be told.
    EXPECT_FALSE(a.sub.dropped->load());
    EXPECT_EQ(hub.phone_count(), 0u);
  }
  // Two phones in two rounds use up 0 to 3. A disconnect does not reset the counter, so an id kept
  // from an earlier run cannot hit a new phone.
  EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2, 3}));
  hub.disconnect_all_phones("closed", "nobody");  // no phone: nothing happens
  FakePhone late;
  late.sub = hub.hub_subscribe(late.queue->sender(), 0, {});
  EXPECT_EQ(late.sub.conn, 4u);
  EXPECT_EQ(late.drain(), std::vector<std::string>{kSessions});
}

TEST(PhoneHub, AFullOrClosedQueueDropsOnlyThatPhone) {
  PhoneHub hub;
  FakePhone slow, gone, answers, quiet;
  slow.sub = hub.hub_subscribe(slow.queue->sender(), 0, {});
  gone.sub = hub.hub_subscribe(gone.queue->sender(), 0, {});
  answers.sub = hub.hub_subscribe(answers.queue->sender(), 0, {.answers = true});
  quiet.sub = hub.hub_subscribe(quiet.queue->sender(), 0, {});
  // Emptied queues leave these three with room for all that follows; slow keeps its sessions line,
  // which the count below relies on.
  for (auto* p : {&gone, &answers, &quiet}) p->drain();
  // slow's queue holds the sessions line plus 63 more: 64 items, full.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(slow.own->try_push(OutgoingItem::line("filler")), PushResult::queued);
  // A closed queue refuses a push just as a full one does, and the hub treats both alike.
  gone.queue->close();

  hub.hub_broadcast(line("one"));
  EXPECT_TRUE(slow.sub.dropped->load());
  EXPECT_TRUE(gone.sub.dropped->load());
  EXPECT_FALSE(answers.sub.dropped->load());
  // The failed pushes remove slow and gone within the broadcast itself: 4 - 2 = 2.
  EXPECT_EQ(hub.phone_count(), 2u);
  EXPECT_EQ(slow.drain().size(), 64u) << "what was queued before is still written";

  // This line goes to phones subscribed with answers = true, so quiet gets "one" and "three" but
  // not "two".
  hub.hub_broadcast_answers(line("two"));
  hub.hub_broadcast(line("three"));
  EXPECT_TRUE(slow.drain().empty()) << "a dropped phone gets nothing more, even once drained";
  EXPECT_EQ(answers.drain(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(quiet.drain(), (std::vector<std::string>{"one", "three"}));

  // A phone whose queue is full when all are disconnected gets no error line, only its flag.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(quiet.own->try_push(OutgoingItem::line("filler")), PushResult::queued);
  hub.disconnect_all_phones("auth", "unpaired");
  EXPECT_TRUE(quiet.sub.dropped->load());
  // The last item is still a filler: the close item did not push out anything already queued.
  EXPECT_EQ(quiet.drain().back(), "filler");
  EXPECT_EQ(answers.drain(), std::vector<std::string>{"close auth unpaired"});
  EXPECT_FALSE(answers.sub.dropped->load());
  EXPECT_EQ(hub.phone_count(), 0u);
}

TEST(PhoneHub, UnsubscribeRemovesOnlyThatPhone) {
  PhoneHub hub;
  FakePhone a, b;
  a.sub = hub.hub_subscribe(a.queue->sender(), 0, {});
  b.sub = hub.hub_subscribe(b.queue->sender(), 0, {});
  hub.hub_unsubscribe(a.sub.conn);
  // An id that nobody holds is ignored, so unsubscribing after the hub has dropped the phone does
  // no harm.
  hub.hub_unsubscribe(99);
  EXPECT_EQ(hub.phone_count(), 1u);
  hub.hub_broadcast(line("x"));
  // Unsubscribing queues no close item and leaves what was queued before in place.
  EXPECT_EQ(a.drain(), std::vector<std::string>{kSessions});
  EXPECT_EQ(b.drain(), (std::vector<std::string>{kSessions, "x"}));
}

TEST(PhoneHub, GetDiffLetsTwentyThroughPerTenSecondsForPhonesWithDiffs) {
  auto events = std::make_shared<RecordingPhoneEvents>();
  PhoneHub hub(events);
  FakePhone with, without;
  with.sub = hub.hub_subscribe(with.queue->sender(), 0, {.diffs = true});
  without.sub = hub.hub_subscribe(without.queue->sender(), 0, {});
  const uint64_t c = with.sub.conn;

  struct Step {
    uint64_t conn;
    uint64_t now;
    int requests;
    // The running total over all steps so far, not the count for this step.
    std::size_t forwarded_after;
  };
  // The steps share one hub and one window, so their order matters. Had the refused request at
  // 59'999 been counted, only 18 of the 19 at 60'001 would fit and the total there would be 39
  // instead of 40.
  const Step steps[] = {
      {c, 50'000, 20, 20},                 // 20 within 10 s: all forwarded
      {c, 59'999, 1, 20},                  // the 21st is ignored and not counted
      {c, 60'000, 1, 21},                  // the first 20 are 10 s old: through again
      {c, 60'001, 19, 40},                 // 19 more fill the window
      {c, 60'002, 1, 40},                  // 21st in the window
      {without.sub.conn, 60'000, 3, 40},  // no diffs capability
      {12345, 60'000, 1, 40},              // not registered
      {c, 40'000, 1, 40},                  // the clock went back: ages count as 0, still full
  };
  for (const auto& s : steps) {
    for (int i = 0; i < s.requests; ++i) hub.hub_get_diff(s.conn, "pill", static_cast<uint64_t>(i), s.now);
    EXPECT_EQ(events->calls().size(), s.forwarded_after) << "at " << s.now << " for conn " << s.conn;
  }
  EXPECT_EQ(events->calls().front(), (GetDiffCall{c, "pill", 0}));
}

TEST(PhoneProtocol, ConstantTimeEqualityIsPlainEqualityOfBytes) {
  // The last pair gives its length of 3 because a plain literal would end at the zero byte,
  // leaving "a" on both sides and hiding the difference after it.
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},           {"token", "token", true}, {"token", "tokeN", false},
      {"token", "toke", false}, {"toke", "token", false}, {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_eq(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(PhoneProtocol, PhoneJsonIsOneValueNestedAtMost128Deep) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_phone_json(nested(128)));
  EXPECT_FALSE(parse_phone_json(nested(129)));
  // The object is a level of its own: 1 + 127 = 128 passes, 1 + 128 = 129 does not.
  EXPECT_TRUE(parse_phone_json(R"({"a":)" + nested(127) + "}"));
  EXPECT_FALSE(parse_phone_json(R"({"a":)" + nested(128) + "}"));
  EXPECT_TRUE(parse_phone_json(" {\"type\":\"ping\"} \t"));
  // In order: two values, text after the value, nothing, an unfinished object, and a byte that is
  // not UTF-8.
  for (const char* bad : {"{} {}", "{\"type\":\"ping\"}x", "", "{", "\"\xff\""})
    EXPECT_FALSE(parse_phone_json(bad)) << bad;
  EXPECT_EQ(parse_phone_json("1")->dump(), "1");
  EXPECT_TRUE(parse_phone_json("1.0")->is_number_float()) << "1.0 is not the integer 1";
}

TEST(PhoneProtocol, PicksAreOneToFourListsOfAtMostEightTexts) {
  using Picks = std::vector<std::vector<std::string>>;
  // An inner list may be empty; the outer one may not, as the first bad case below shows.
  EXPECT_EQ(parse_picks(Json::parse(R"([["a","b"],[]])")), (Picks{{"a", "b"}, {}}));
  EXPECT_EQ(parse_picks(Json::parse(R"([[],[],[],[]])")), (Picks{{}, {}, {}, {}}));
  EXPECT_EQ(parse_picks(Json::parse(R"([["1","2","3","4","5","6","7","8"]])"))->front().size(), 8u);
  for (const char* bad : {R"([])", R"([[],[],[],[],[]])", R"([["1","2","3","4","5","6","7","8","9"]])", R"([[1]])",
                          R"(["a"])", R"({"a":[]})", R"("a")", R"([[null]])"})
    EXPECT_FALSE(parse_picks(Json::parse(bad))) << bad;
}

TEST(PhoneProtocol, CapabilitiesAreGrantedBySwitchesInTheirFixedOrder) {
  const FixedSwitches all({.details = true, .answers = true, .diffs = true, .usage = true, .recap = true, .relay = true, .services = {"integration_github"}});
  const FixedSwitches none({});
  const FixedSwitches answers_only({.answers = true});
  // A capability must be asked for and switched on; prefs has no switch, and chat follows chat_on
  // instead. In the first row chat and details fall away, leaving answers and prefs. Unknown names
  // and non-text entries are skipped without failing the whole list.
  const struct {
    const char* hello;
    const FixedSwitches* switches;
    bool chat_on;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"caps":["chat","details","answers","prefs","x",5]})", &answers_only, false, {"answers", "prefs"}},
      {R"({"caps":["chat","details","x",5]})", &none, true, {"chat"}},
      {R"({"caps":["chat","details","x",5]})", &none, false, {}},
      {R"({"caps":["services","relay","recap","usage","diffs","prefs","answers","details","chat"]})", &all, true,
       {"chat", "details", "answers", "prefs", "diffs", "usage", "recap", "relay", "services"}},
      {R"({"caps":["services"]})", &none, false, {}},
      {R"({"caps":["Prefs","prefs "]})", &all, false, {}},
      {R"({"caps":"prefs"})", &all, false, {}},
      {R"({})", &all, false, {}},
  };
  for (const auto& c : cases) {
    const auto granted = grant_capabilities(Json::parse(c.hello), *c.switches, c.chat_on);
    EXPECT_EQ(granted.names, c.names) << c.hello;
  }
  // Uses the row that asks for everything by its index, so a row added above it shifts this.
  const auto full = grant_capabilities(Json::parse(cases[3].hello), all, true);
  EXPECT_TRUE(full.chat && full.hub.details && full.hub.answers && full.hub.prefs && full.hub.diffs && full.hub.usage &&
              full.hub.recap && full.hub.relay);
  EXPECT_EQ(full.hub.services, std::vector<std::string>{"integration_github"});

  EXPECT_EQ(welcome_json("Desk", grant_capabilities(Json::parse(cases[0].hello), answers_only, false)).dump(),
            R"({"type":"welcome","v":1,"desktop":"Desk","os":"linux","caps":["answers","prefs"]})");
  // Without a granted capability the caps key is left out, not sent as an empty list.
  EXPECT_EQ(welcome_json("Desk", {}).dump(), R"({"type":"welcome","v":1,"desktop":"Desk","os":"linux"})");
}

TEST(PhoneSwitches, KnownServicesKeepsTableIdsInTableOrderOnce) {
  using V = std::vector<std::string>;
  // Order comes from the table, not the input: stripe moves ahead of github, "bogus" goes, and the
  // second github is not repeated.
  EXPECT_EQ(known_services({"integration_github", "bogus", "integration_stripe", "integration_github"}),
            (V{"integration_stripe", "integration_github"}));
  EXPECT_EQ(known_services({"integration_calcom", "integration_notion", "integration_resend", "integration_n8n",
                            "integration_vercel", "integration_github", "integration_stripe"}),
            (V{"integration_stripe", "integration_github", "integration_vercel", "integration_n8n",
               "integration_resend", "integration_notion", "integration_calcom"}));
  // Ids must match exactly; neither spaces nor case are forgiven.
  EXPECT_EQ(known_services({" integration_github", "INTEGRATION_STRIPE", "integration_claude"}), V{});
  EXPECT_EQ(known_services({}), V{});
}

}  // namespace
