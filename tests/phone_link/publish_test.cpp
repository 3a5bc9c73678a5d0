// The hub's published records over real outgoing queues, with the clock passed by hand: the
// sessions snapshot and its lines, the pending approval and the phones' decisions, the pending
// question and the phones' answers, and what a phone that joins later is sent.
#include <gtest/gtest.h>

#include "app/phone_link/hub.h"
#include "app/phone_link/text_limits.h"
#include "tests/phone_link/hub_phone.h"

namespace {

using test::FakePhone;
using test::RecordingPhoneEvents;
using Lines = std::vector<std::string>;

// What a phone gets when it joins a hub without sessions, and also when a published list becomes
// empty.
const std::string kNoSessions = R"({"type":"sessions","sessions":[]})";

// Approvals and questions are resolved with this same message; only the fingerprint tells which
// one is over.
std::string resolved(const std::string& fingerprint) {
  return R"({"type":"approvalResolved","fingerprint":")" + fingerprint + "\"}";
}

// The aliases below are this same fixture under other names, which gives each group of tests its
// own suite name. Every hub call takes the time as an argument, so the age limits are tested to
// the millisecond without waiting.
struct HubFixture : ::testing::Test {
  // Must stay declared before `hub`, whose initializer uses it.
  std::shared_ptr<RecordingPhoneEvents> events = std::make_shared<RecordingPhoneEvents>();
  PhoneHub hub{events};

  void join(FakePhone& phone, PhoneCaps caps = {}, uint64_t now = 0) {
    // The phone keeps its subscription, whose `dropped` flag shows whether the hub has given up on
    // it.
    phone.sub = hub.hub_subscribe(phone.queue->sender(), now, std::move(caps));
  }
};

std::vector<SessionIn> pills(std::initializer_list<const char*> ids, const char* status = "reading") {
  std::vector<SessionIn> out;
  // Fields left out keep their defaults, so two calls with the same arguments give equal sessions,
  // which the unchanged-list check relies on.
  for (const char* id : ids) out.push_back({.pill_id = id, .agent = "claude", .state = "working", .status_text = status});
  return out;
}

std::vector<std::string> pill_ids(const std::string& line) {
  std::vector<std::string> out;
  // Ids come back in the order of the line, so comparing them also checks the order.
  const Json parsed = Json::parse(line);
  for (const auto& s : parsed["sessions"]) out.push_back(s["pillId"]);
  return out;
}

using PublishSessions = HubFixture;

TEST_F(PublishSessions, OnlyAChangedListGoesOutAndUnchangedSessionsKeepTheirTime) {
  FakePhone phone;
  join(phone);
  ASSERT_EQ(phone.drain(), Lines{kNoSessions});

  hub.hub_publish(pills({"a", "b"}), std::nullopt, 1000);
  auto lines = phone.drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(pill_ids(lines[0]), (Lines{"a", "b"}));

  // Only the clock has moved, from 1000 to 2000, and that alone does not count as a change.
  hub.hub_publish(pills({"a", "b"}), std::nullopt, 2000);
  EXPECT_TRUE(phone.drain().empty()) << "the same sessions again send nothing";

  auto changed = pills({"a", "b"});
  changed[1].status_text = "writing";
  hub.hub_publish(changed, std::nullopt, 3000);
  lines = phone.drain();
  ASSERT_EQ(lines.size(), 1u);
  const Json sessions = Json::parse(lines[0])["sessions"];
  // The time belongs to each session, not to the list: "a" is unchanged and keeps 1000, while "b"
  // has a new status text and takes 3000.
  EXPECT_EQ(sessions[0]["updatedAt"], 1000);
  EXPECT_EQ(sessions[1]["updatedAt"], 3000);

  hub.hub_publish({changed[1], changed[0]}, std::nullopt, 4000);
  EXPECT_EQ(pill_ids(phone.drain().at(0)), (Lines{"b", "a"})) << "another order is a change";

  // Going from two sessions to none is a change and is sent once; the second empty list at 6000 is
  // not.
  hub.hub_publish({}, std::nullopt, 5000);
  EXPECT_EQ(phone.drain(), Lines{kNoSessions});
  hub.hub_publish({}, std::nullopt, 6000);
  EXPECT_TRUE(phone.drain().empty());
}

TEST_F(PublishSessions, SkipsEmptyPillIdsAndKeepsSixteen) {
  FakePhone phone;
  join(phone);
  phone.drain();
  std::vector<SessionIn> twenty;
  // Three of the twenty have an empty id, which leaves s4 to s20, seventeen in all. Sixteen are
  // kept, so s20 falls off. Empty ids are skipped before counting: a cap taken first would end at
  // s16.
  for (int i = 1; i <= 20; ++i) twenty.push_back({.pill_id = i <= 3 ? "" : "s" + std::to_string(i)});
  hub.hub_publish(twenty, std::nullopt, 1);
  const auto ids = pill_ids(phone.drain().at(0));
  ASSERT_EQ(ids.size(), 16u);
  EXPECT_EQ(ids.front(), "s4");
  EXPECT_EQ(ids.back(), "s19");
}

TEST_F(PublishSessions, EachPhoneGetsTheVariantOfItsCapabilitiesAndLateJoinersTheSnapshot) {
  FakePhone plain, details, diffs, both, full;
  // These four cover every combination of details and diffs.
  join(plain);
  join(details, {.details = true});
  join(diffs, {.diffs = true});
  join(both, {.details = true, .diffs = true});
  for (auto* p : {&plain, &details, &diffs, &both}) p->drain();
  // A phone whose queue is full is dropped; the others keep their order.
  join(full);
  // The snapshot from joining is still in this queue, so 63 fillers bring it to 64 lines. The last
  // filler still fits, and the next publish finds the queue full.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(full.own->try_push(OutgoingItem::line("filler")), PushResult::queued);

  auto sessions = pills({"a"});
  // The session has both steps and files, so a key missing from a phone's line is due to its
  // capabilities and not to empty data.
  sessions[0].steps = {"one"};
  sessions[0].files = {{.id = 3, .name = "src/x.cpp", .added = 1}};
  hub.hub_publish(sessions, std::nullopt, 10);
  // Keys are collected in the order they stand in the line, so the expected lists check the order
  // as well: steps come before files.
  const auto keys = [](FakePhone& p) {
    std::vector<std::string> out;
    const Json session = Json::parse(p.drain().at(0))["sessions"][0];
    for (const auto& [key, value] : session.items()) out.push_back(key);
    return out;
  };
  const Lines base{"pillId", "agent", "state", "statusText", "stepIndex", "stepCount", "updatedAt"};
  EXPECT_EQ(keys(plain), base);
  Lines with_steps = base, with_files = base, with_both = base;
  with_steps.push_back("steps");
  with_files.push_back("files");
  with_both.insert(with_both.end(), {"steps", "files"});
  EXPECT_EQ(keys(details), with_steps);
  EXPECT_EQ(keys(diffs), with_files);
  EXPECT_EQ(keys(both), with_both);
  // Five phones had joined; the full one is flagged on its own subscription and no longer counted.
  EXPECT_TRUE(full.sub.dropped->load());
  EXPECT_EQ(hub.phone_count(), 4u);

  FakePhone late;
  join(late, {.details = true}, 20);
  // The snapshot for a late phone is built for its own capabilities, here steps without files, and
  // keeps the publish time 10 although the phone joined at 20.
  EXPECT_EQ(late.drain(), Lines{sessions_line({normalize_session(sessions[0], 10, {})}, true, false)});
}

// The order is request id, session, pill, tool, command; record_fingerprint takes the pill before
// the session and the request id last.
const ApprovalIn kLs{"r-1", "S", "P", "Bash", "ls"};

using PublishApproval = HubFixture;

TEST_F(PublishApproval, TheApprovalGoesToEveryPhoneAndAnotherOneResolvesItFirst) {
  FakePhone a, b;
  join(a);
  // One phone has the answers capability and one has none, yet both are sent the approval;
  // questions are more selective.
  join(b, {.answers = true});
  a.drain();
  b.drain();

  hub.hub_publish({}, kLs, 100);
  // Expected records come from the same function and the same time as the publish, because the
  // line carries createdAt.
  const PendingApproval first = make_pending_approval(kLs, 100);
  EXPECT_EQ(a.drain(), Lines{approval_line(first)});
  EXPECT_EQ(b.drain(), Lines{approval_line(first)});
  EXPECT_EQ(first.fingerprint, record_fingerprint("P", "S", "Bash", "ls", "r-1"));

  // The same request again, even with another command, changes nothing.
  hub.hub_publish({}, ApprovalIn{"r-1", "S", "P", "Bash", "rm -rf /"}, 200);
  EXPECT_TRUE(a.drain().empty());

  // A new request id replaces the held approval. The old one is resolved first, so a phone can
  // clear it before it shows the next.
  const ApprovalIn next{"r-2", "S", "P", "Edit", "x.cpp"};
  hub.hub_publish({}, next, 300);
  EXPECT_EQ(a.drain(), (Lines{resolved(first.fingerprint), approval_line(make_pending_approval(next, 300))}));

  // An empty request id counts as no approval, so the held one is resolved.
  hub.hub_publish({}, ApprovalIn{"", "S", "P", "Bash", "ls"}, 400);
  EXPECT_EQ(a.drain(), Lines{resolved(make_pending_approval(next, 300).fingerprint)});
  hub.hub_publish({}, std::nullopt, 500);
  EXPECT_TRUE(a.drain().empty()) << "nothing held, nothing to resolve";
}

TEST_F(PublishApproval, DecisionsAreCheckedAgainstTheHeldApproval) {
  // Long enough to be cut, which makes the approval one that a phone cannot allow.
  const std::string long_command(501, 'c');
  // `forwarded` and `resolved` are separate because an approval that is too old is resolved at the
  // phones while nothing is passed on.
  struct Case {
    const char* name;
    ApprovalIn approval;
    std::vector<std::pair<std::string, uint64_t>> decisions;  // decision, ms after the publish
    Lines forwarded;
    bool resolved;
  };
  // Published at 1000, so the limit falls at 116000: that moment still counts, and 116001 only
  // resolves. Ignored decisions leave the approval held, which is why the deny after a refused
  // allow still goes through. Once a decision is taken nothing is held, so a second one finds no
  // approval.
  const Case cases[] = {
      {"allow", kLs, {{"allow", 0}}, {"r-1 allow"}, true},
      {"deny", kLs, {{"deny", 5}}, {"r-1 deny"}, true},
      {"other spellings are ignored", kLs, {{"Allow", 0}, {"ALLOW", 0}, {"always", 0}, {"", 0}}, {}, false},
      {"at 115000 ms", kLs, {{"allow", 115'000}}, {"r-1 allow"}, true},
      {"at 115001 ms", kLs, {{"allow", 115'001}}, {}, true},
      {"a truncated command is only denied", {"r-1", "S", "P", "Bash", long_command}, {{"allow", 0}, {"deny", 0}}, {"r-1 deny"}, true},
      {"only the first decision counts", kLs, {{"deny", 0}, {"allow", 0}}, {"r-1 deny"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These hide the fixture's own events and hub, so an approval left pending by one case cannot
    // reach the next.
    auto events = std::make_shared<RecordingPhoneEvents>();
    PhoneHub hub(events);
    FakePhone phone;
    phone.sub = hub.hub_subscribe(phone.queue->sender(), 0, {});
    hub.hub_publish({}, c.approval, 1000);
    const std::string fingerprint = make_pending_approval(c.approval, 1000).fingerprint;
    phone.drain();
    hub.hub_decide(std::string(64, '0'), "allow", 1000);  // another fingerprint: ignored
    for (const auto& [decision, after] : c.decisions) hub.hub_decide(fingerprint, decision, 1000 + after);
    EXPECT_EQ(events->decisions(), c.forwarded);
    EXPECT_EQ(phone.drain(), c.resolved ? Lines{resolved(fingerprint)} : Lines{});
  }
}

TEST_F(PublishApproval, AStaleApprovalIsResolvedWhenAPhoneJoins) {
  FakePhone first;
  join(first);
  first.drain();
  hub.hub_publish({}, kLs, 1000);
  const PendingApproval held = make_pending_approval(kLs, 1000);
  first.drain();

  FakePhone on_time;
  join(on_time, {}, 116'000);
  EXPECT_EQ(on_time.drain(), (Lines{kNoSessions, approval_line(held)})) << "exactly 115000 ms old is still pending";
  FakePhone late;
  // Joining is what makes the hub look at the age here: the late phone is not shown the old
  // approval, and the phone that had it is told it is resolved.
  join(late, {}, 116'001);
  EXPECT_EQ(late.drain(), Lines{kNoSessions});
  EXPECT_EQ(first.drain(), Lines{resolved(held.fingerprint)});
  // The approval is already gone, so an allow with the right fingerprint reaches nobody.
  hub.hub_decide(held.fingerprint, "allow", 116'001);
  EXPECT_TRUE(events->decisions().empty());
}

QuestionIn question(const std::string& request_id = "q-1", bool multi = false) {
  // One question with the options A and B. Changing the request id alone is enough to make it
  // another question with another fingerprint.
  return {request_id, "S", "P", {{"Which db?", {{"A", ""}, {"B", "second"}}, multi}}};
}

using PublishQuestion = HubFixture;

TEST_F(PublishQuestion, OnlyPhonesWithAnswersSeeTheQuestionAndItsResolution) {
  FakePhone answers, plain;
  join(answers, {.answers = true});
  join(plain);
  answers.drain();
  plain.drain();

  hub.hub_publish_question(question(), 500);
  const PendingQuestion q1 = make_pending_question(question(), 500);
  EXPECT_EQ(answers.drain(), Lines{question_line(q1)});
  hub.hub_publish_question(question(), 600);  // the same request id again
  // New wording under a held request id is ignored: the resolution further down still carries the
  // fingerprint made from the first text.
  QuestionIn reworded = question();
  reworded.questions[0].question = "Which database?";
  hub.hub_publish_question(reworded, 700);
  EXPECT_TRUE(answers.drain().empty());

  const PendingQuestion q2 = make_pending_question(question("q-2"), 800);
  hub.hub_publish_question(question("q-2"), 800);
  EXPECT_EQ(answers.drain(), (Lines{resolved(q1.fingerprint), question_line(q2)}));

  QuestionIn too_many = question("q-3");
  // Five questions are over the limit. The whole request is then refused rather than shortened,
  // and as it counts as none, the held q-2 is resolved.
  too_many.questions.resize(5, too_many.questions[0]);
  hub.hub_publish_question(too_many, 900);
  EXPECT_EQ(answers.drain(), Lines{resolved(q2.fingerprint)}) << "a request outside the limits counts as none";
  hub.hub_publish_question(std::nullopt, 1000);
  EXPECT_TRUE(answers.drain().empty());
  // Drained only once, before the first publish, so this covers the whole test: a phone without
  // answers saw neither a question nor a resolution.
  EXPECT_TRUE(plain.drain().empty());
}

TEST_F(PublishQuestion, AnAnswerIsCheckedThenHandedOnWithinItsAge) {
  using Picks = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    bool multi;
    std::vector<std::pair<Picks, uint64_t>> answers;  // picks, ms after the publish
    Lines forwarded;
    bool resolved;
  };
  // A single choice is passed on as a string, several as an array in the order picked, B before A,
  // even when only one was picked. Ignored are two picks for a single choice, an unknown label, an
  // empty pick, a list too many and a repeated label; each leaves the question held. The limit is
  // 580000 ms after the publish at 1000, so 581000 still counts.
  const Case cases[] = {
      {"single choice", false, {{{{"B"}}, 0}}, {R"(q-1 {"Which db?":"B"})"}, true},
      {"several choices", true, {{{{"B", "A"}}, 0}}, {R"(q-1 {"Which db?":["B","A"]})"}, true},
      {"one pick of several", true, {{{{"A"}}, 0}}, {R"(q-1 {"Which db?":["A"]})"}, true},
      {"wrong picks are ignored", false, {{{{"A", "B"}}, 0}, {{{"C"}}, 0}, {{{}}, 0}, {{{"A"}, {"A"}}, 0}}, {}, false},
      {"a repeated pick is ignored", true, {{{{"A", "A"}}, 0}}, {}, false},
      {"at 580000 ms", false, {{{{"A"}}, 580'000}}, {R"(q-1 {"Which db?":"A"})"}, true},
      {"at 580001 ms", false, {{{{"A"}}, 580'001}}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = std::make_shared<RecordingPhoneEvents>();
    PhoneHub hub(events);
    FakePhone phone;
    phone.sub = hub.hub_subscribe(phone.queue->sender(), 0, {.answers = true});
    hub.hub_publish_question(question("q-1", c.multi), 1000);
    const std::string fingerprint = make_pending_question(question("q-1", c.multi), 1000).fingerprint;
    phone.drain();
    hub.hub_answer_question("", Picks{{"A"}}, 1000);
    for (const auto& [picks, after] : c.answers) hub.hub_answer_question(fingerprint, picks, 1000 + after);
    EXPECT_EQ(events->answers(), c.forwarded);
    // An answer that comes too late forwards nothing and yet resolves the question, while wrong
    // picks do neither.
    EXPECT_EQ(phone.drain(), c.resolved ? Lines{resolved(fingerprint)} : Lines{});
  }
}

TEST_F(PublishQuestion, AStaleQuestionIsResolvedForAnsweringPhonesWhenAPhoneJoins) {
  FakePhone answers, plain;
  join(answers, {.answers = true});
  join(plain);
  answers.drain();
  plain.drain();
  hub.hub_publish_question(question(), 1000);
  const PendingQuestion q = make_pending_question(question(), 1000);
  answers.drain();

  FakePhone on_time, without;
  // 581000 is exactly 580000 ms after the publish, so the question is still shown, but only to the
  // joining phone that can answer.
  join(on_time, {.answers = true}, 581'000);
  join(without, {}, 581'000);
  EXPECT_EQ(on_time.drain(), (Lines{kNoSessions, question_line(q)}));
  EXPECT_EQ(without.drain(), Lines{kNoSessions});
  FakePhone late;
  join(late, {.answers = true}, 581'001);
  EXPECT_EQ(late.drain(), Lines{kNoSessions});
  // Not drained since the publish, so this single line also proves that the two joins at 581000
  // resolved nothing.
  EXPECT_EQ(answers.drain(), Lines{resolved(q.fingerprint)});
  EXPECT_TRUE(plain.drain().empty());
}

TEST_F(HubFixture, ANewPhoneGetsSessionsThenApprovalThenQuestion) {
  hub.hub_publish(pills({"a"}), kLs, 10);
  // An approval and a question are held side by side; publishing one does not resolve the other.
  hub.hub_publish_question(question(), 10);
  FakePhone phone;
  join(phone, {.answers = true}, 20);
  const auto lines = phone.drain();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(pill_ids(lines[0]), Lines{"a"});
  // Both records carry the publish time 10, not the time 20 at which the phone joined.
  EXPECT_EQ(lines[1], approval_line(make_pending_approval(kLs, 10)));
  EXPECT_EQ(lines[2], question_line(make_pending_question(question(), 10)));
}

}  // namespace
