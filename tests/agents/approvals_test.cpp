/*
 * Checks the road from the approval commands to whoever waits on a permission request. Most tests
 * register a ReplyQueue in pending() under a request id, call the commands with that id and pop
 * the typed replies. The side effects are then read back: lines in nubix.log and decisions in the
 * recap store. Both pending() and the managed recap store outlive a single call, so ids and set-up
 * order matter within a test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "app/agents/pending.h"
#include "app/agents/recap_store.h"
#include "app/foundation/paths.h"
#include "tests/support/temp_env.h"

namespace {

std::string log_text() { return test::read_file(local_data_dir() / "nubix.log"); }

// The type is judged before the range: 1000 is a whole number and is capped to 578, while 578.5 is
// not and falls back to 108 like a string or null. 300.0 counts as whole. Values that are too
// small, 5 and -5, also give 108.
TEST(PermissionWait, ClampsTheRequestedWait) {
  struct Case {
    const char* event;
    uint32_t seconds;
  };
  const Case cases[] = {
      {R"({})", 108},
      {R"({"nubix_wait_s":200})", 200},
      {R"({"nubix_wait_s":1000})", 578},
      {R"({"nubix_wait_s":578})", 578},
      {R"({"nubix_wait_s":578.5})", 108},
      {R"({"nubix_wait_s":-5})", 108},
      {R"({"nubix_wait_s":"300"})", 108},
      {R"({"nubix_wait_s":5})", 108},
      {R"({"nubix_wait_s":300.0})", 300},
      {R"({"nubix_wait_s":null})", 108},
  };
  for (const auto& c : cases) EXPECT_EQ(permission_wait_seconds(Json::parse(c.event)), c.seconds) << c.event;
}

// The counter's start is left open, since other calls in this process may already have drawn ids;
// only the step of one between two consecutive calls is fixed.
TEST(PermissionWait, RequestIdsCountUpFromThisProcess) {
  const std::string a = next_request_id();
  const std::string b = next_request_id();
  const std::string prefix = std::to_string(getpid()) + "-";
  ASSERT_TRUE(a.starts_with(prefix));
  EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

TEST(Approvals, RepliesReachTheQueueAndUnknownIdsAreLogged) {
  test::TempEnv env;
  auto queue = std::make_shared<ReplyQueue>();
  int notified = 0;
  queue->set_notify([&] { ++notified; });
  pending().insert("t-1", queue);

  EXPECT_EQ(*approval_ack("t-1"), Json(nullptr));
  EXPECT_EQ(pending().find("t-1", false), queue);  // an ack keeps the entry
  approval_decision("t-1", "always");
  EXPECT_EQ(pending().find("t-1", false), nullptr);  // a decision removes it first
  // Replies come out in the order sent, and the ack posted before the decision is still there
  // although the entry has left pending().
  ASSERT_TRUE(std::holds_alternative<ApprovalAck>(*queue->pop()));
  auto answer = queue->pop();
  ASSERT_TRUE(answer && std::holds_alternative<ApprovalAnswer>(*answer));
  EXPECT_EQ(std::get<ApprovalAnswer>(*answer).text, "allow");
  EXPECT_TRUE(queue->closed());
  // A lower bound: the ack and the answer each notify, and further notifications are allowed.
  EXPECT_GE(notified, 2);

  // A late decision still succeeds for the page; only the log tells that nobody was waiting.
  EXPECT_EQ(*approval_decision("t-1", "allow"), Json(nullptr));  // no longer pending
  const std::string log = log_text();
  EXPECT_NE(log.find("decision id=t-1 allow\n"), std::string::npos);
  EXPECT_NE(log.find("reply for id=t-1 — no pending request\n"), std::string::npos);
}

// A request id of a megabyte names no request and never reaches a log line.
TEST(Approvals, AnIdPastItsLimitIsRefusedAndNotLogged) {
  test::TempEnv env;
  const std::string huge(1 << 20, 'r');
  using Call = std::function<std::expected<Json, std::string>(const std::string&)>;
  const std::pair<std::string, Call> calls[] = {
      {"approval_ack", [](const std::string& id) { return approval_ack(id); }},
      {"approval_decline", [](const std::string& id) { return approval_decline(id); }},
      {"approval_decision", [](const std::string& id) { return approval_decision(id, "allow"); }},
      {"approval_answer", [](const std::string& id) { return approval_answer(id, Json::object()); }},
  };
  for (const auto& [name, call] : calls) {
    auto refused = call(huge);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "invalid args `requestId` for command `" + name + "`: longer than 128 bytes");
    // No request with this id is pending, so success here depends on the length alone.
    EXPECT_TRUE(call(std::string(kMaxRequestIdBytes, 'r'))) << name;  // at the limit: an id like any other
  }
  // Even if all four accepted calls logged their 128-byte id, that is 512 bytes, whereas one huge
  // id would add a megabyte.
  EXPECT_LT(log_text().size(), 4096u);
}

TEST(Approvals, DecisionWordsAnswersAndAFullQueue) {
  test::TempEnv env;
  struct Case {
    const char* decision;
    const char* sent;
  };
  // Only "allow" and "always" grant; any other word here, the empty one included, denies.
  for (const Case c : {Case{"allow", "allow"}, Case{"always", "allow"}, Case{"deny", "deny"}, Case{"ask", "deny"},
                       Case{"", "deny"}}) {
    auto q = std::make_shared<ReplyQueue>();
    pending().insert("w", q);
    send_decision("w", c.decision);
    EXPECT_EQ(std::get<ApprovalAnswer>(*q->pop()).text, c.sent) << c.decision;
  }

  auto q = std::make_shared<ReplyQueue>();
  pending().insert("q", q);
  approval_answer("q", Json::parse(R"({"Which colour?":"blue","Pick":["a","b"]})"));
  // Compared as text, so the page's key order must survive: "Which colour?" stays ahead of "Pick".
  EXPECT_EQ(std::get<ApprovalAnswer>(*q->pop()).text, R"({"answers":{"Which colour?":"blue","Pick":["a","b"]}})");
  EXPECT_NE(log_text().find("decision id=q answered a question\n"), std::string::npos);
  // An id with no pending request is no error in itself, so this refusal comes from the array,
  // where an object is required.
  EXPECT_FALSE(approval_answer("q", Json::array()).has_value());

  auto full = std::make_shared<ReplyQueue>();
  pending().insert("f", full);
  // Nothing is popped between the six acks, so the queue keeps four and drops two. Acks leave the
  // entry registered, which lets the decline below reach the drained queue.
  for (int i = 0; i < 6; ++i) approval_ack("f");
  int queued = 0;
  while (full->pop()) ++queued;
  EXPECT_EQ(queued, 4);
  approval_decline("f");
  EXPECT_TRUE(std::holds_alternative<ApprovalDecline>(*full->pop()));
  EXPECT_NE(log_text().find("decline id=f\n"), std::string::npos);
}

TEST(Approvals, DecisionsAreRecordedForTheRecap) {
  test::TempEnv env;
  recap::Store store = load_recap(0);
  store.approval_agents["r-1"] = "agent_codex";
  store.approval_agents["r-2"] = "agent_codex";
  // The store is moved in, so from here on it is reached only through with_recap_store.
  manage_recap_store(std::move(store));

  approval_decision("r-1", "always");
  approval_decision("r-2", "ask");           // not recorded, but the agent is forgotten
  approval_decision("r-3", "deny");          // unknown request: recorded for Claude
  with_recap_store([](recap::Store& s) {
    // A failed ASSERT returns from this lambda only; the test itself goes on.
    ASSERT_EQ(s.decisions.size(), 2u);
    EXPECT_EQ(s.decisions[0].agent, "agent_codex");
    EXPECT_EQ(s.decisions[0].decision, "allow");
    EXPECT_EQ(s.decisions[1].agent, "integration_claude");
    EXPECT_EQ(s.decisions[1].decision, "deny");
    EXPECT_TRUE(s.approval_agents.empty());
    s.prefs.enabled = false;
    s.approval_agents["r-4"] = "agent_x";
  });
  // The decisions are already in the file, with no explicit save by the test.
  auto on_disk = parse_recap_history(test::read_file(local_data_dir() / "recap.json"));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->decisions.size(), 2u);

  approval_decision("r-4", "allow");  // recap off: nothing recorded, the agent still forgotten
  phone_answer("r-5", Json::object());
  with_recap_store([](recap::Store& s) {
    EXPECT_EQ(s.decisions.size(), 2u);
    EXPECT_TRUE(s.approval_agents.empty());
  });
  // Ends the management, so that decisions made by later tests do not land in this store.
  unmanage_recap_store();
}

}  // namespace
