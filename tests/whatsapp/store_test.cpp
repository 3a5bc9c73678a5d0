// The conversation store's rules (de-duplication, skipped chats, the 20-message window, unread and
// notices, naming, order and filters, the bounds), and its tasks against a fake gateway.
#include <gtest/gtest.h>

#include "app/foundation/util.h"
#include "app/whatsapp/state.h"
#include "app/whatsapp/store.h"
#include "app/whatsapp/views.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/whatsapp/fake_gateway.h"

namespace {

constexpr int64_t kT = 1'765'000'000'000;

struct Msg {
  std::string id;
  std::string chat;
  int64_t date = kT;
  bool fromMe = false;
  std::string senderName = "";
  std::optional<std::string> chatName = std::nullopt;
  bool mentionsMe = false;
};

WhatsappMessage make(const Msg& m) {
  WhatsappMessage out;
  out.id = m.id;
  out.chat = m.chat;
  out.sender = m.chat;
  out.text = "text " + m.id;
  out.date = m.date;
  out.fromMe = m.fromMe;
  out.senderName = m.senderName;
  out.chatName = m.chatName;
  out.mentionsMe = m.mentionsMe;
  return out;
}

const IngestFilter kOpen{{}, false};

IngestOutcome live(ConversationStore& store, const Msg& m, const IngestFilter& filter = kOpen) {
  return ingest_message(store, make(m), filter, IngestMode::live);
}

std::vector<std::string> ids_of(const std::vector<const Conversation*>& list) {
  std::vector<std::string> out;
  for (const Conversation* c : list) out.push_back(c->id);
  return out;
}

TEST(Jid, NormalisationAndDisplayNames) {
  struct Case {
    const char* id;
    const char* normal;
    const char* display;
  };
  for (const Case& c : std::vector<Case>{
           {"5511987654321:12@s.whatsapp.net", "5511987654321@s.whatsapp.net", "+5511987654321"},
           {"5511987654321@c.us", "5511987654321@s.whatsapp.net", "+5511987654321"},
           {"5511987654321:3@c.us", "5511987654321@s.whatsapp.net", "+5511987654321"},
           {"120363-99@g.us", "120363-99@g.us", "120363-99"},
           {"abc@c.us.example", "abc@c.us.example", "abc"},
           {"no-at-sign:4", "no-at-sign:4", "no-at-sign"},
           {"@s.whatsapp.net", "@s.whatsapp.net", ""},
           {"15550109999@s.whatsapp.net", "15550109999@s.whatsapp.net", "+15550109999"},
       }) {
    EXPECT_EQ(normalize_jid(c.id), c.normal) << c.id;
    EXPECT_EQ(jid_display_name(c.id), c.display) << c.id;
  }
}

TEST(Store, OneCopyPerIdAndSkippedChats) {
  ConversationStore store;
  EXPECT_EQ(live(store, {"a", "1@c.us", kT, false, "Ana"}), IngestOutcome::notify);
  // The same id again (a sync after the webhook): nothing changes, not even the name.
  EXPECT_EQ(live(store, {"a", "1@s.whatsapp.net", kT + 5, false, "Other"}), IngestOutcome::duplicate);
  const Conversation& c = store.conversations.at("1@s.whatsapp.net");
  EXPECT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0].chat, "1@s.whatsapp.net");
  EXPECT_EQ(c.unread, 1u);
  EXPECT_EQ(c.name, "Ana");

  for (const char* chat : {"status@broadcast", "1203@newsletter"})
    EXPECT_EQ(live(store, {std::string("b-") + chat, chat}), IngestOutcome::skipped) << chat;
  const IngestFilter ignoring{{"2@s.whatsapp.net"}, false};
  EXPECT_EQ(live(store, {"c", "2:1@c.us"}, ignoring), IngestOutcome::skipped);
  EXPECT_EQ(store.conversations.size(), 1u);
  // A skipped id is not remembered: once the chat is no longer ignored, the same message is stored.
  EXPECT_EQ(live(store, {"c", "2:1@c.us"}), IngestOutcome::notify);
  EXPECT_EQ(store.seenIds.size(), 2u);
}

TEST(Store, TwentyNewestMessagesByDate) {
  ConversationStore store;
  for (int i = 1; i <= 20; ++i) live(store, {"m" + std::to_string(i), "1@s.whatsapp.net", kT + i});
  live(store, {"m21", "1@s.whatsapp.net", kT + 21});
  const Conversation& c = store.conversations.at("1@s.whatsapp.net");
  ASSERT_EQ(c.messages.size(), 20u);
  EXPECT_EQ(c.messages.front().id, "m2");
  EXPECT_EQ(c.messages.back().id, "m21");
  EXPECT_EQ(c.lastActivity, kT + 21);
  // Older than all twenty kept ones: gone at once, lastActivity unchanged.
  live(store, {"old", "1@s.whatsapp.net", kT - 100});
  EXPECT_EQ(c.messages.front().id, "m2");
  EXPECT_EQ(c.lastActivity, kT + 21);

  ConversationStore short_store;
  live(short_store, {"x", "2@s.whatsapp.net", kT});
  live(short_store, {"y", "2@s.whatsapp.net", kT});
  live(short_store, {"zero", "2@s.whatsapp.net", 0});
  const auto& m = short_store.conversations.at("2@s.whatsapp.net").messages;
  EXPECT_EQ(m[0].id, "zero");
  EXPECT_EQ(m[1].id, "x");  // equal dates keep their arrival order
  EXPECT_EQ(m[2].id, "y");
}

TEST(Store, UnreadAndNoticesByMode) {
  ConversationStore store;
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(live(store, {id, "1@s.whatsapp.net"}), IngestOutcome::notify);
  EXPECT_EQ(store.conversations.at("1@s.whatsapp.net").unread, 3u);
  EXPECT_EQ(live(store, {"d", "1@s.whatsapp.net", kT, true}), IngestOutcome::stored);
  EXPECT_EQ(store.conversations.at("1@s.whatsapp.net").unread, 0u);

  ConversationStore history;
  live(history, {"a", "1@s.whatsapp.net"});
  EXPECT_EQ(ingest_message(history, make({"b", "1@s.whatsapp.net"}), kOpen, IngestMode::history),
            IngestOutcome::stored);
  EXPECT_EQ(ingest_message(history, make({"c", "1@s.whatsapp.net", kT, true}), kOpen, IngestMode::history),
            IngestOutcome::stored);
  EXPECT_EQ(history.conversations.at("1@s.whatsapp.net").unread, 1u);
}

TEST(Store, MutedGroups) {
  ConversationStore store;
  const IngestFilter muted{{}, true};
  EXPECT_EQ(live(store, {"g1", "9@g.us"}, muted), IngestOutcome::stored);  // counted, no notice
  EXPECT_EQ(store.conversations.at("9@g.us").unread, 1u);
  live(store, {"p1", "1@s.whatsapp.net", kT - 1}, muted);
  EXPECT_EQ(ids_of(visible_conversations(store, muted)), std::vector<std::string>{"1@s.whatsapp.net"});
  EXPECT_EQ(total_unread(store, muted), 1u);
  // A mention only in the user's own message does not list the group.
  live(store, {"g2", "9@g.us", kT, true, "", std::nullopt, true}, muted);
  EXPECT_EQ(ids_of(visible_conversations(store, muted)), std::vector<std::string>{"1@s.whatsapp.net"});
  EXPECT_EQ(live(store, {"g3", "9@g.us", kT + 1, false, "", std::nullopt, true}, muted), IngestOutcome::notify);
  EXPECT_EQ(ids_of(visible_conversations(store, muted)), (std::vector<std::string>{"9@g.us", "1@s.whatsapp.net"}));
  EXPECT_EQ(total_unread(store, muted), 2u);
  // Without muting, every group message calls for a notice.
  EXPECT_EQ(live(store, {"g4", "8@g.us"}), IngestOutcome::notify);
}

TEST(Store, Naming) {
  ConversationStore store;
  // A person's chat named by its number takes the first sender name, then keeps it.
  live(store, {"a", "5511@s.whatsapp.net", kT, true, "Me myself"});  // from me: no candidate
  EXPECT_EQ(store.conversations.at("5511@s.whatsapp.net").name, "+5511");
  live(store, {"b", "5511@s.whatsapp.net", kT, false, "Ana"});
  live(store, {"c", "5511@s.whatsapp.net", kT, false, "Ana B."});
  EXPECT_EQ(store.conversations.at("5511@s.whatsapp.net").name, "Ana");
  // A chat name always wins.
  live(store, {"d", "5511@s.whatsapp.net", kT, false, "", std::string("Family")});
  EXPECT_EQ(store.conversations.at("5511@s.whatsapp.net").name, "Family");
  // Groups never take a sender's name.
  live(store, {"e", "77@g.us", kT, false, "Bob"});
  EXPECT_EQ(store.conversations.at("77@g.us").name, "+77");
  EXPECT_TRUE(store.conversations.at("77@g.us").isGroup);
}

TEST(Store, OrderTiesAndFilters) {
  ConversationStore store;
  live(store, {"1", "b@s.whatsapp.net", kT});
  live(store, {"2", "a@s.whatsapp.net", kT});
  live(store, {"3", "c@s.whatsapp.net", kT + 1});
  live(store, {"4", "B@s.whatsapp.net", kT});
  EXPECT_EQ(ids_of(visible_conversations(store, kOpen)),
            (std::vector<std::string>{"c@s.whatsapp.net", "B@s.whatsapp.net", "a@s.whatsapp.net", "b@s.whatsapp.net"}));
  const IngestFilter ignoring{{"a@s.whatsapp.net"}, false};
  EXPECT_EQ(ids_of(visible_conversations(store, ignoring)),
            (std::vector<std::string>{"c@s.whatsapp.net", "B@s.whatsapp.net", "b@s.whatsapp.net"}));
  EXPECT_EQ(total_unread(store, ignoring), 3u);
  clear_unread(store, "c@s.whatsapp.net");
  clear_unread(store, "missing");
  EXPECT_EQ(total_unread(store, ignoring), 2u);
  remove_conversation(store, "b@s.whatsapp.net");
  EXPECT_EQ(store.conversations.size(), 3u);
  clear_conversations(store);
  EXPECT_TRUE(store.conversations.empty());
  EXPECT_TRUE(store.seenIds.empty());
  EXPECT_TRUE(store.seenOrder.empty());
}

TEST(Store, Bounds) {
  ConversationStore store;
  for (int i = 0; i <= 2000; ++i) live(store, {"id" + std::to_string(i), "1@s.whatsapp.net", kT + i});
  EXPECT_EQ(store.seenOrder.size(), 1001u);
  EXPECT_EQ(store.seenIds.size(), 1001u);
  EXPECT_EQ(store.seenOrder.front(), "id1000");
  EXPECT_EQ(live(store, {"id999", "1@s.whatsapp.net", kT + 5000}), IngestOutcome::notify);  // forgotten, so new

  // At most 200 conversations: the one longest without news goes, never the kept (open) one.
  ConversationStore many;
  for (int i = 0; i < 200; ++i)
    ingest_message(many, make({"c" + std::to_string(i), std::to_string(1000 + i) + "@s.whatsapp.net", kT + i}), kOpen,
                   IngestMode::live, "1000@s.whatsapp.net");
  ingest_message(many, make({"new", "2000@s.whatsapp.net", kT + 500}), kOpen, IngestMode::live, "1000@s.whatsapp.net");
  EXPECT_EQ(many.conversations.size(), 200u);
  EXPECT_TRUE(many.conversations.contains("1000@s.whatsapp.net"));
  EXPECT_FALSE(many.conversations.contains("1001@s.whatsapp.net"));
  EXPECT_TRUE(many.conversations.contains("2000@s.whatsapp.net"));
  // A newcomer older than all the others goes at once and calls for no notice.
  EXPECT_EQ(ingest_message(many, make({"older", "3000@s.whatsapp.net", 5}), kOpen, IngestMode::live,
                           "1000@s.whatsapp.net"),
            IngestOutcome::stored);
  EXPECT_FALSE(many.conversations.contains("3000@s.whatsapp.net"));
  EXPECT_EQ(many.conversations.size(), 200u);
}

// The state-level parts and the tasks, against a fake gateway, with the events recorded.
class StoreTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    set_event_emitter(emitter);
    auto state = whatsapp_state();
    clear_conversations(state->store);
    state->prefs = default_whatsapp_prefs();
    state->prefs.muteGroups = false;
    state->askedGroups.clear();
    state->openChat.reset();
    state->generation = 7;
    state->me.reset();
    state->syncRunning = true;
    state->lastSyncMs = 0;
  }
  void TearDown() override {
    set_event_emitter(nullptr);
    auto state = whatsapp_state();
    state->provider.reset();
    clear_conversations(state->store);
  }
  std::shared_ptr<WhatsappProvider> provider(GatewayKind kind, const char* id) {
    auto p = build_provider(kind, *check_gateway_url(gateway.base()), std::nullopt).value();
    p->remember_id(id);
    whatsapp_state()->provider = p;
    return p;
  }
  std::vector<Json> pills() const {
    std::vector<Json> out;
    for (const auto& e : emitter->named("whatsapp-pill")) out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
  test::FakeGateway gateway;
};

TEST_F(StoreTasks, BatchPillOpenChatAndGroupLookups) {
  auto p = provider(GatewayKind::gowa, "d");
  gateway.json("GET /group/info", 200, {{"results", {{"Name", "Climbers"}}}});
  std::vector<WhatsappMessage> batch = {make({"1", "5511@s.whatsapp.net", kT, false, "Ana"}),
                                        make({"2", "5522@c.us", kT, false, "Bia"}),
                                        make({"3", "77@g.us", kT}),
                                        make({"4", "5533@s.whatsapp.net", kT, true})};
  IngestResult result;
  {
    auto state = whatsapp_state();
    state->openChat = "5522@s.whatsapp.net";
    result = ingest_batch(*state, std::move(batch));
    EXPECT_EQ(state->store.conversations.at("5522@s.whatsapp.net").unread, 0u);  // the open chat
    EXPECT_EQ(state->store.conversations.at("5511@s.whatsapp.net").unread, 1u);
  }
  // The group is the last notice of the batch; the open chat never gives one.
  EXPECT_EQ(result.pillName, "+77");
  EXPECT_EQ(result.groupIds, std::vector<std::string>{"77@g.us"});
  after_ingest(7, result.pillName, result.groupIds);
  EXPECT_EQ(pills(), std::vector<Json>{Json::parse(R"({"kind":"message","name":"+77"})")});
  EXPECT_TRUE(test::eventually([] { return whatsapp_state()->store.conversations.at("77@g.us").name == "Climbers"; }));
  EXPECT_EQ(gateway.calls(), std::vector<std::string>{"GET /group/info?group_id=77%40g.us&device_id=d"});
  EXPECT_TRUE(test::eventually([&] { return emitter->named("whatsapp").size() >= 2; }));

  // Asked once per link run: a group still named by its number is not asked again.
  {
    auto state = whatsapp_state();
    state->store.conversations.at("77@g.us").name = "+77";
    const IngestResult again = ingest_batch(*state, {make({"5", "77@g.us", kT})});
    EXPECT_TRUE(again.groupIds.empty());
  }
}

TEST_F(StoreTasks, SyncStoresOnceWithinItsGeneration) {
  auto p = provider(GatewayKind::openwa, "s1");
  gateway.json("GET /api/sessions/s1/messages", 200,
               {{"messages", Json::array({{{"id", "w1"}, {"chatId", "5511@c.us"}, {"timestamp", 1'765'000'000}},
                                          {{"id", "w2"}, {"chatId", "5511@c.us"}, {"timestamp", 1'765'000'001}}})}});
  {
    // The webhook delivered w1 already.
    auto state = whatsapp_state();
    ingest_batch(*state, {make({"w1", "5511@c.us", kT})});
  }
  const auto before = static_cast<int64_t>(now_millis());
  sync_chats(*p, kT - 30'000, std::nullopt, 7);
  {
    auto state = whatsapp_state();
    EXPECT_FALSE(state->syncRunning);
    EXPECT_GE(state->lastSyncMs, before);
    const Conversation& c = state->store.conversations.at("5511@s.whatsapp.net");
    EXPECT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.unread, 2u);
    state->syncRunning = true;
  }
  EXPECT_EQ(pills().back(), Json::parse(R"({"kind":"message","name":"+5511"})"));
  // A sync that ends after the link restarted changes nothing.
  gateway.json("GET /api/sessions/s1/messages", 200,
               {{"messages", Json::array({{{"id", "w3"}, {"chatId", "5599@c.us"}, {"timestamp", 1'765'000'002}}})}});
  sync_chats(*p, kT, std::nullopt, 6);
  EXPECT_TRUE(whatsapp_state()->syncRunning);
  EXPECT_FALSE(whatsapp_state()->store.conversations.contains("5599@s.whatsapp.net"));
  // A failed sync clears the flag and keeps lastSyncMs.
  gateway.json("GET /api/sessions/s1/messages", 500, {{"message", "down"}});
  const int64_t last = whatsapp_state()->lastSyncMs;
  sync_chats(*p, kT, std::nullopt, 7);
  EXPECT_FALSE(whatsapp_state()->syncRunning);
  EXPECT_EQ(whatsapp_state()->lastSyncMs, last);
}

TEST_F(StoreTasks, OpeningAChatMarksItReadOnceAndFetchesHistory) {
  // Without a running link only the open chat is noted (normalised).
  {
    auto state = whatsapp_state();
    open_conversation(state, "5511:4@c.us");
  }
  EXPECT_EQ(whatsapp_state()->openChat, "5511@s.whatsapp.net");
  EXPECT_TRUE(emitter->events().empty());
  auto p = provider(GatewayKind::gowa, "d");
  gateway.json("POST /message/in%204/read", 200, {{"results", Json::object()}});
  gateway.json("GET /chat/5511@s.whatsapp.net/messages", 200,
               {{"results",
                 {{"data", Json::array({{{"id", "old"}, {"chat_jid", "5511@s.whatsapp.net"},
                                         {"timestamp", "2025-12-06T05:00:00Z"}}})}}}});
  {
    auto state = whatsapp_state();
    ingest_batch(*state, {make({"in 1", "5511@s.whatsapp.net", kT}), make({"in 2", "5511@s.whatsapp.net", kT + 1}),
                          make({"mine", "5511@s.whatsapp.net", kT + 2, true}),
                          make({"in 3", "5511@s.whatsapp.net", kT + 3})});
    state->store.conversations.at("5511@s.whatsapp.net").unread = 0;
  }
  // Nothing unread: no read request, only the fetch.
  {
    auto state = whatsapp_state();
    open_conversation(state, "5511@s.whatsapp.net");
  }
  // Opening publishes once and the fetch once more when its history is in.
  EXPECT_TRUE(test::eventually([&] { return emitter->named("whatsapp").size() >= 2; }));
  EXPECT_TRUE(whatsapp_state()->store.seenIds.contains("old"));
  EXPECT_EQ(gateway.calls(), std::vector<std::string>{"GET /chat/5511@s.whatsapp.net/messages?limit=10&device_id=d"});
  EXPECT_EQ(whatsapp_state()->store.conversations.at("5511@s.whatsapp.net").unread, 0u);  // history mode

  {
    auto state = whatsapp_state();
    state->openChat.reset();
    ingest_batch(*state, {make({"in 4", "5511@s.whatsapp.net", kT + 4}), make({"mine 2", "5511@s.whatsapp.net", kT + 5, true}),
                          make({"in 5", "5511@s.whatsapp.net", kT + 6})});
    state->store.conversations.at("5511@s.whatsapp.net").messages.back().fromMe = true;  // the marker: newest incoming
  }
  emitter->clear();
  {
    auto state = whatsapp_state();
    open_conversation(state, "5511@s.whatsapp.net");
  }
  EXPECT_EQ(pills(), std::vector<Json>{Json::parse(R"({"kind":"read"})")});
  // The fetch's own publish is the last thing the task does: nothing of it reaches a later test.
  EXPECT_TRUE(test::eventually([&] { return emitter->named("whatsapp").size() >= 2; }));
  EXPECT_EQ(gateway.calls().size(), 3u);
  const auto calls = gateway.calls();
  EXPECT_EQ(calls[1], "POST /message/in%204/read?device_id=d");
  EXPECT_EQ(gateway.requests()[1].body, R"({"phone":"5511@s.whatsapp.net"})");
  EXPECT_EQ(whatsapp_state()->store.conversations.at("5511@s.whatsapp.net").unread, 0u);
}

TEST_F(StoreTasks, ReadRequestsOfBothDialects) {
  auto p = provider(GatewayKind::openwa, "s1");
  gateway.json("POST /api/sessions/s1/chats/read", 200, Json::object());
  EXPECT_TRUE(mark_chat_read(*p, "5511@s.whatsapp.net", std::nullopt).has_value());
  EXPECT_EQ(gateway.requests().back().body, R"({"chatId":"5511@c.us"})");
  auto g = provider(GatewayKind::gowa, "d");
  EXPECT_TRUE(mark_chat_read(*g, "5511@s.whatsapp.net", std::nullopt).has_value());  // all from me: nothing sent
  EXPECT_EQ(gateway.calls().size(), 1u);
  EXPECT_FALSE(mark_chat_read(*g, "5511@s.whatsapp.net", "x").has_value());  // the fake's 404
  EXPECT_EQ(gateway.calls().back(), "POST /message/x/read?device_id=d");
}

TEST_F(StoreTasks, GroupNamesOfBothDialectsAndStaleResults) {
  {
    auto state = whatsapp_state();
    ingest_batch(*state, {make({"1", "11@g.us", kT}), make({"2", "22@g.us", kT})});
  }
  auto o = provider(GatewayKind::openwa, "s1");
  gateway.json("GET /api/sessions/s1/groups/11@g.us", 200, {{"name", "Eleven"}});
  gateway.json("GET /api/sessions/s1/groups/22@g.us", 404, Json::object());
  fetch_group_name(*o, 7, {"11@g.us", "22@g.us", "5511@s.whatsapp.net"});
  EXPECT_EQ(whatsapp_state()->store.conversations.at("11@g.us").name, "Eleven");
  EXPECT_EQ(whatsapp_state()->store.conversations.at("22@g.us").name, "+22");
  EXPECT_EQ(gateway.calls().size(), 2u);  // a person's id is never asked
  gateway.json("GET /api/sessions/s1/groups/22@g.us", 200, {{"name", "Late"}});
  fetch_group_name(*o, 6, {"22@g.us"});
  EXPECT_EQ(whatsapp_state()->store.conversations.at("22@g.us").name, "+22");
}

TEST_F(StoreTasks, WebhookIntakeIngestsLive) {
  provider(GatewayKind::gowa, "d");
  const std::string body =
      Json{{"event", "message"}, {"payload", {{"id", "h1"}, {"chat_id", "5511@s.whatsapp.net"}, {"from_name", "Ana"}}}}
          .dump();
  webhook_intake(body, 7, GatewayKind::gowa);
  webhook_intake(body, 7, GatewayKind::gowa);
  webhook_intake(Json{{"event", "message"}, {"payload", {{"id", "h2"}, {"chat_id", "1@s.whatsapp.net"}}}}.dump(), 6,
                 GatewayKind::gowa);
  auto state = whatsapp_state();
  ASSERT_EQ(state->store.conversations.size(), 1u);
  EXPECT_EQ(state->store.conversations.at("5511@s.whatsapp.net").name, "Ana");
  EXPECT_EQ(state->store.conversations.at("5511@s.whatsapp.net").unread, 1u);
  state.unlock();
  EXPECT_EQ(pills(), std::vector<Json>{Json::parse(R"({"kind":"message","name":"Ana"})")});
  EXPECT_EQ(emitter->named("whatsapp").size(), 2u);  // duplicates still publish
}

}  // namespace
