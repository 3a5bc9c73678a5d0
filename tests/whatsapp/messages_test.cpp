// Gateway events and listings of both dialects read into messages: fixture tables per shape, the two
// time forms, and the listing requests against a fake gateway.
#include <gtest/gtest.h>

#include "app/foundation/util.h"
#include "app/whatsapp/messages.h"
#include "app/whatsapp/state.h"
#include "tests/whatsapp/fake_gateway.h"

namespace {

using MK = MediaKind::Kind;
// Fixtures write this instant as UTC text, as text with an offset, or as 1765000000 epoch seconds.
// It is also the starting date in Want, so a row that says nothing about time still checks that
// its timestamp was read.
constexpr int64_t kT = 1'765'000'000'000;  // 2025-12-06T05:46:40Z
// Carries a device suffix (":12") on purpose: mentions have to match on the number alone, whether
// they come as "@5511987654321" in a text or as an id such as "5511987654321:3@lid".
const std::optional<std::string> kMe = "5511987654321:12@s.whatsapp.net";

// What a test names of a message; unnamed fields keep the record's starting values.
struct Want {
  // Many rows fill this struct by position: id, chat, sender, text, date, senderName, media.
  // Swapping two of these strings would still compile and would quietly compare the wrong fields,
  // so add new fields at the end.
  std::string id, chat, sender, text;
  int64_t date = kT;
  std::string senderName = "";
  MediaKind media = {};
  bool fromMe = false;
  bool mentionsMe = false;
  std::optional<std::string> chatName = std::nullopt;
};

// ASSERT_TRUE returns from this helper when there is no message, which keeps the dereferences
// below valid. It does not end the calling test, so a table loop goes on to its next row; the name
// printed with each failure tells which row it was.
void expect_message(const std::optional<WhatsappMessage>& got, const Want& w, const std::string& name) {
  ASSERT_TRUE(got.has_value()) << name;
  EXPECT_EQ(got->id, w.id) << name;
  EXPECT_EQ(got->chat, w.chat) << name;
  EXPECT_EQ(got->sender, w.sender) << name;
  EXPECT_EQ(got->text, w.text) << name;
  EXPECT_EQ(got->date, w.date) << name;
  EXPECT_EQ(got->senderName, w.senderName) << name;
  EXPECT_EQ(got->media, w.media) << name;
  EXPECT_EQ(got->fromMe, w.fromMe) << name;
  EXPECT_EQ(got->mentionsMe, w.mentionsMe) << name;
  EXPECT_EQ(got->chatName, w.chatName) << name;
}

// The device_id is the account's own number. The reader falls back to it for mentions when the
// caller passes no me, so changing it here changes what the mention rows expect.
Json gowa_event(Json payload) {
  return Json{{"event", "message"}, {"device_id", "5511987654321@s.whatsapp.net"}, {"payload", std::move(payload)}};
}
// Builds a complete one-to-one text message, then lays extra over it. A null in extra stays in the
// payload as a null member, unlike in openwa_event, where it removes the member. Rows such as "no
// id" and "null image does not count" depend on that.
Json gowa_payload(Json extra = Json::object()) {
  Json p = {{"id", "M1"},
            {"chat_id", "5511000000001@s.whatsapp.net"},
            {"from", "5511000000001@s.whatsapp.net"},
            {"body", "hi"},
            {"timestamp", "2025-12-06T05:46:40Z"}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

TEST(GowaEvent, Table) {
  const std::string person = "5511000000001@s.whatsapp.net";
  const std::string group = "120363000000000001@g.us";
  struct Case {
    const char* name;
    Json event;
    // Empty means that the event must yield no message at all, which is different from a message
    // with empty fields.
    std::optional<Want> want;
  };
  // Wrongly typed members fall back instead of rejecting the event: body 5 becomes "" and
  // is_from_me "yes" becomes false. Media counts by presence, not by content: an empty object, an
  // empty array or a sticker of 0 is enough, and null is not. When several kinds are present a
  // fixed order decides, with image ahead of video and sticker ahead of poll. In the offset row,
  // 07:46:40.250+02:00 is 05:46:40.250Z, hence kT + 250.
  const std::vector<Case> cases = {
      {"plain text", gowa_event(gowa_payload({{"sender_display_name", "Ana"}, {"from_name", "A"}})),
       Want{"M1", person, person, "hi", kT, "Ana"}},
      {"from_name when no display name", gowa_event(gowa_payload({{"sender_display_name", ""}, {"from_name", "A"}})),
       Want{"M1", person, person, "hi", kT, "A"}},
      {"empty from is the chat", gowa_event(gowa_payload({{"from", ""}, {"is_from_me", true}})),
       Want{.id = "M1", .chat = person, .sender = person, .text = "hi", .fromMe = true}},
      {"body not a string", gowa_event(gowa_payload({{"body", 5}, {"is_from_me", "yes"}})),
       Want{"M1", person, person, ""}},
      {"image before video", gowa_event(gowa_payload({{"video", Json::object()}, {"image", Json::object()}})),
       Want{.id = "M1", .chat = person, .sender = person, .text = "hi", .media = {MK::image}}},
      {"null image does not count", gowa_event(gowa_payload({{"image", nullptr}, {"video_note", {{"url", "x"}}}})),
       Want{.id = "M1", .chat = person, .sender = person, .text = "hi", .media = {MK::video}}},
      {"audio is voice", gowa_event(gowa_payload({{"audio", Json::object()}})),
       Want{.id = "M1", .chat = person, .sender = person, .text = "hi", .media = {MK::voice}}},
      {"document with its name", gowa_event(gowa_payload({{"document", {{"filename", "a.pdf"}}}})),
       Want{.id = "M1", .chat = person, .sender = person, .text = "hi", .media = {MK::document, std::nullopt, "a.pdf"}}},
      {"document without a name", gowa_event(gowa_payload({{"document", {{"filename", ""}}}})),
       Want{.id = "M1", .chat = person, .sender = person, .text = "hi", .media = {MK::document}}},
      {"live location", gowa_event(gowa_payload({{"live_location", Json::object()}})),
       Want{.id = "M1", .chat = person, .sender = person, .text = "hi", .media = {MK::location}}},
      {"contacts array", gowa_event(gowa_payload({{"contacts_array", Json::array()}})),
       Want{.id = "M1", .chat = person, .sender = person, .text = "hi", .media = {MK::contact}}},
      {"poll is other", gowa_event(gowa_payload({{"poll", {{"q", 1}}}, {"sticker", 0}})),
       Want{.id = "M1", .chat = person, .sender = person, .text = "hi", .media = {MK::sticker}}},
      {"poll alone", gowa_event(gowa_payload({{"poll", {{"q", 1}}}})),
       Want{.id = "M1", .chat = person, .sender = person, .text = "hi", .media = {MK::other}}},
      {"offset time", gowa_event(gowa_payload({{"timestamp", "2025-12-06T07:46:40.250+02:00"}})),
       Want{"M1", person, person, "hi", kT + 250}},
      {"group mention through the device id",
       gowa_event(gowa_payload({{"chat_id", group}, {"body", "hey @5511987654321!"}})),
       Want{.id = "M1", .chat = group, .sender = person, .text = "hey @5511987654321!", .mentionsMe = true}},
      {"no mention outside groups", gowa_event(gowa_payload({{"body", "hey @5511987654321!"}})),
       Want{"M1", person, person, "hey @5511987654321!"}},
      {"empty chat id", gowa_event(gowa_payload({{"chat_id", ""}})), std::nullopt},
      {"no id", gowa_event(gowa_payload({{"id", nullptr}})), std::nullopt},
      {"other event", Json{{"event", "receipt"}, {"payload", gowa_payload()}}, std::nullopt},
      {"payload not an object", Json{{"event", "message"}, {"payload", "x"}}, std::nullopt},
      {"not an object", Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    // No me is passed, so the group mention row can succeed only through the event's device_id.
    const auto got = gowa_event_message(c.event, std::nullopt);
    if (!c.want)
      EXPECT_FALSE(got.has_value()) << c.name;
    else
      expect_message(got, *c.want, c.name);
  }
}

// Two fallbacks are checked on one payload: the clock stands in for a time that can't be read, and
// the device's number stands in for an unknown me.
TEST(GowaEvent, UnreadableTimeIsNowAndTheKnownMeWinsOverTheDevice) {
  // Read before the call so that it is a lower bound. The date can't be compared exactly, so it
  // must lie between this reading and one taken afterwards.
  const int64_t before = static_cast<int64_t>(now_millis());
  // The missing zone makes this time unreadable, not the space: the time table below accepts the
  // same text with a Z at the end. The body names 5511999999, which differs from the device's
  // 5511987654321, so the result shows which number was used.
  Json payload = gowa_payload({{"timestamp", "2025-12-06 05:46:40"}, {"chat_id", "1@g.us"}, {"body", "@5511999999"}});
  const auto m = gowa_event_message(gowa_event(payload), "5511999999@s.whatsapp.net");
  ASSERT_TRUE(m.has_value());
  EXPECT_GE(m->date, before);
  EXPECT_LE(m->date, static_cast<int64_t>(now_millis()));
  EXPECT_TRUE(m->mentionsMe);
  // A missing timestamp has to end in the same fallback as an unreadable one.
  payload.erase("timestamp");
  EXPECT_GE(gowa_event_message(gowa_event(payload), std::nullopt)->date, before);
  // Same group and same body as before, but with no me given the reader compares with the device's
  // number, which the body does not contain.
  EXPECT_FALSE(gowa_event_message(gowa_event(payload), std::nullopt)->mentionsMe);
}

// The starting type is "chat", which is read as media of kind other. Rows about something else
// therefore set type to "text" or remove it, or they would have to expect that media too.
Json openwa_event(const char* name, Json extra = Json::object()) {
  Json data = {{"id", "true_5511000000001@c.us_ABC"},
               {"chatId", "5511000000001@c.us"},
               {"from", "5511000000001@c.us"},
               {"body", "olá"},
               {"type", "chat"},
               {"timestamp", 1765000000}};
  // A null in extra erases the member, which lets a row test an absent field. The price is that a
  // member present with the value null can't be expressed through this helper.
  for (auto& [k, v] : extra.items()) {
    if (v.is_null())
      data.erase(k);
    else
      data[k] = v;
  }
  return Json{{"event", name}, {"data", std::move(data)}};
}

TEST(OpenwaEvent, Table) {
  const std::string id = "true_5511000000001@c.us_ABC";
  const std::string person = "5511000000001@c.us";
  const std::string group = "120363000000000001@g.us";
  const Json pending = nullptr;  // removes the member
  struct Case {
    const char* name;
    Json event;
    // This dialect's events carry no device id in these fixtures, so a mention can be found only
    // when the row supplies me.
    std::optional<std::string> me;
    std::optional<Want> want;
  };
  // The sender is author if given, otherwise from. A name that is empty gives way to pushName. For
  // mentions, either the ids or the text is enough: "5511987654321:3@lid" matches kMe because both
  // reduce to 5511987654321, and the number 7 in that array is passed over. An explicit isGroup
  // decides before the domain of the chat id does, so false suppresses a mention even in a g.us
  // chat. The time " 1765000000.5 " is trimmed and gives kT + 500.
  const std::vector<Case> cases = {
      {"received chat type is other", openwa_event("message.received"), std::nullopt,
       Want{.id = id, .chat = person, .sender = person, .text = "olá", .media = {MK::other}}},
      {"missing type is text", openwa_event("message.received", {{"type", pending}}), std::nullopt,
       Want{id, person, person, "olá"}},
      {"sent without fromMe is mine", openwa_event("message.sent", {{"type", "text"}}), std::nullopt,
       Want{.id = id, .chat = person, .sender = person, .text = "olá", .fromMe = true}},
      {"sent with fromMe false", openwa_event("message.sent", {{"type", "text"}, {"fromMe", false}}), std::nullopt,
       Want{id, person, person, "olá"}},
      {"chat falls back to from", openwa_event("message.received", {{"chatId", ""}, {"type", "text"}}), std::nullopt,
       Want{id, person, person, "olá"}},
      {"author, contact name and string seconds",
       openwa_event("message.received", {{"type", "image"},
                                         {"author", "5511000000002@c.us"},
                                         {"timestamp", " 1765000000.5 "},
                                         {"contact", {{"name", ""}, {"pushName", "Bia"}}}}),
       std::nullopt,
       Want{id, person, "5511000000002@c.us", "olá", kT + 500, "Bia", {MK::image}}},
      {"document name from media", openwa_event("message.received", {{"type", "document"}, {"media", {{"filename", "f.pdf"}}}}),
       std::nullopt, Want{.id = id, .chat = person, .sender = person, .text = "olá", .media = {MK::document, std::nullopt, "f.pdf"}}},
      {"mentioned in another form",
       openwa_event("message.received", {{"type", "text"}, {"chatId", group}, {"isGroup", true},
                                         {"mentionedIds", Json::array({7, "5511987654321:3@lid"})}}),
       kMe, Want{.id = id, .chat = group, .sender = person, .text = "olá", .mentionsMe = true}},
      {"mentioned by text, isGroup missing",
       openwa_event("message.received", {{"type", "text"}, {"chatId", group}, {"body", "@5511987654321 oi"},
                                         {"mentionedIds", Json::array({"5511000000009@c.us"})}}),
       kMe, Want{.id = id, .chat = group, .sender = person, .text = "@5511987654321 oi", .mentionsMe = true}},
      {"isGroup false wins over the domain",
       openwa_event("message.received", {{"type", "text"}, {"chatId", group}, {"isGroup", false},
                                         {"mentionedIds", Json::array({"5511987654321@c.us"})}}),
       kMe, Want{id, group, person, "olá"}},
      {"no me, no mention",
       openwa_event("message.received", {{"type", "text"}, {"chatId", group}, {"mentionedIds", Json::array({"x"})}}),
       std::nullopt, Want{id, group, person, "olá"}},
      {"revoked", openwa_event("message.received", {{"type", "revoked"}}), std::nullopt, std::nullopt},
      {"no id", openwa_event("message.received", {{"id", ""}}), std::nullopt, std::nullopt},
      {"no chat", openwa_event("message.received", {{"chatId", pending}, {"from", pending}}), std::nullopt, std::nullopt},
      {"other event", openwa_event("message.ack"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = openwa_event_message(c.event, c.me);
    if (!c.want)
      EXPECT_FALSE(got.has_value()) << c.name;
    else
      expect_message(got, *c.want, c.name);
  }
  // Not a positive time: now.
  const int64_t before = static_cast<int64_t>(now_millis());
  EXPECT_GE(openwa_event_message(openwa_event("message.received", {{"timestamp", 0}}), std::nullopt)->date, before);
}

// Covers the small helpers that the event and listing readers share a vocabulary with: number and
// id handling, group detection, and the mapping from a type word to a media kind.
TEST(MessageText, MentionsAndIds) {
  EXPECT_TRUE(mentions_me_by_text("hi @5511987654321", kMe));
  EXPECT_TRUE(mentions_me_by_text("hi @55119876543210", kMe));  // a plain substring test
  // The number alone is not a mention; the "@" in front of it is part of what is searched for.
  EXPECT_FALSE(mentions_me_by_text("hi 5511987654321", kMe));
  EXPECT_FALSE(mentions_me_by_text("hi @5511987654321", std::nullopt));
  EXPECT_FALSE(mentions_me_by_text("hi @12345", "12345@s.whatsapp.net"));  // fewer than 6 digits
  // Punctuation is stripped from me before the length is judged: "+123-456" becomes 123456, which
  // has just the six digits needed.
  EXPECT_TRUE(mentions_me_by_text("hi @123456", "+123-456@s.whatsapp.net"));
  // The user part ends at the device suffix or at the domain, whichever comes first. An id with
  // neither is returned whole, as the next line shows.
  EXPECT_EQ(jid_user_part("5511:3@s.whatsapp.net"), "5511");
  EXPECT_EQ(jid_user_part("abc"), "abc");
  EXPECT_EQ(digits_only("+55 (11) 9-87 x"), "5511987");
  EXPECT_EQ(to_openwa_chat_id("5511@s.whatsapp.net"), "5511@c.us");
  EXPECT_EQ(to_openwa_chat_id("1203@g.us"), "1203@g.us");
  // The domain is replaced only where it ends the id. A replacement anywhere in the string would
  // turn this id into a different one.
  EXPECT_EQ(to_openwa_chat_id("5511@s.whatsapp.net.evil"), "5511@s.whatsapp.net.evil");
  EXPECT_TRUE(is_group_chat("1@g.us"));
  // The "@" belongs to the suffix being tested, so neither a longer domain ending in g.us nor the
  // bare domain counts as a group.
  EXPECT_FALSE(is_group_chat("1@xg.us"));
  EXPECT_FALSE(is_group_chat("g.us"));
  EXPECT_EQ(media_kind_from_type("", std::nullopt), MediaKind{});
  EXPECT_EQ(media_kind_from_type("text", std::nullopt), MediaKind{});
  // A type word that is not recognised still reports media, as other. Empty and "text" are the
  // words above that mean no media.
  EXPECT_EQ(media_kind_from_type("ptt", std::nullopt), MediaKind{MK::other});
  // The file name is dropped here because the kind is not document; the next line shows it being
  // kept.
  EXPECT_EQ(media_kind_from_type("voice", "x"), MediaKind{MK::voice});
  EXPECT_EQ(media_kind_from_type("document", "x.pdf"), (MediaKind{MK::document, std::nullopt, "x.pdf"}));
}

TEST(GatewayTime, Table) {
  // Taken through value() so that a parser that refuses the plainest form fails at once, before
  // the table runs.
  const int64_t z = parse_gateway_time("2025-12-06T05:46:40Z").value();
  EXPECT_EQ(z, kT);
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // An offset is subtracted to reach UTC: 05:46:40+02:00 is 03:46:40Z, 7'200'000 ms before kT,
  // while -00:30 moves the time 1'800'000 ms later. Fractions are cut to milliseconds by place
  // value, so .05 is 50 and .123456 is 123. Second 60 is accepted and runs into the next minute,
  // 20 s after :40. Days up to 31 are accepted in any month and roll over: 31 February is 3 March
  // in 2025 and 2 March in the leap year 2024. A zone is required, and its offset needs the colon.
  const Case cases[] = {
      {"2025-12-06T07:46:40+02:00", kT - 0},
      {"2025-12-06T05:46:40+02:00", kT - 7'200'000},
      {"2025-12-06T05:46:40-00:30", kT + 1'800'000},
      {"2025-12-06t05:46:40z", kT},
      {"2025-12-06 05:46:40Z", kT},
      {"  2025-12-06T05:46:40Z\n", kT},
      {"2025-12-06T05:46:40.5Z", kT + 500},
      {"2025-12-06T05:46:40.123456Z", kT + 123},
      {"2025-12-06T05:46:40.05Z", kT + 50},
      {"2025-12-06T05:46:60Z", kT + 20'000},
      {"2025-02-31T00:00:00Z", parse_gateway_time("2025-03-03T00:00:00Z")},
      {"2024-02-31T00:00:00Z", parse_gateway_time("2024-03-02T00:00:00Z")},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1000},
      {"2025-12-06T05:46:40", std::nullopt},
      {"2025-12-06T05:46:40.Z", std::nullopt},
      {"2025-12-06T05:46:40+0200", std::nullopt},
      {"2025-12-06T05:46:40+02:00Z", std::nullopt},
      {"2025-13-06T05:46:40Z", std::nullopt},
      {"2025-12-00T05:46:40Z", std::nullopt},
      {"2025-12-32T05:46:40Z", std::nullopt},
      {"2025-12-06T24:00:00Z", std::nullopt},
      {"2025-12-06T05:60:00Z", std::nullopt},
      {"2025-12-06T05:46:61Z", std::nullopt},
      {"2025-12-06X05:46:40Z", std::nullopt},
      {"2025/12/06T05:46:40Z", std::nullopt},
      {"+025-12-06T05:46:40Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gateway_time(c.text), c.want) << c.text;
  EXPECT_EQ(parse_gateway_time("2025-12-06T07:46:40+02:00"), z);

  // Milliseconds are dropped, not rounded: 999 ms past the second still prints that second.
  EXPECT_EQ(format_gateway_time(kT + 999), "2025-12-06T05:46:40Z");
  // Rounding goes down, not towards zero. One millisecond before the epoch belongs to 23:59:59 of
  // the day before; plain integer division would give 0 and print 1970.
  EXPECT_EQ(format_gateway_time(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_gateway_time(0), "1970-01-01T00:00:00Z");
}

// Numbers and numeric strings are both taken as seconds and returned as milliseconds.
TEST(EpochSeconds, Table) {
  struct Case {
    Json value;
    std::optional<int64_t> want;
  };
  // The whole string must be a decimal number once outer spaces are removed, so "1.5e3" gives 1500
  // s, or 1'500'000 ms, while "12abc" and "0x10" are refused. Values too large for the result are
  // clamped to the int64 maximum instead of overflowing. Zero and negative values yield nothing,
  // which is what lets the event reader fall back to the current time.
  const std::vector<Case> cases = {
      {1765000000, kT},
      {"1765000000", kT},
      {" 1765000000 ", kT},
      {1765000000.25, kT + 250},
      {"1.5e3", 1'500'000},
      {1e300, std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::max()},
      {0, std::nullopt},
      {-5, std::nullopt},
      {-0.5, std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_epoch_seconds(c.value), c.want) << c.value;
}

TEST(Listings, GowaReaders) {
  // An entry without a usable jid is skipped and its neighbours are kept. A bad name or time costs
  // just that field: the name 7 becomes "" and "yesterday" becomes 0.
  const auto chats = read_gowa_chats(R"({"results":{"data":[
      {"jid":"1@s.whatsapp.net","name":"Ana","last_message_time":"2025-12-06T05:46:40Z"},
      {"jid":"","name":"skipped"},
      {"name":"no jid"},
      {"jid":"2@g.us","name":7,"last_message_time":"yesterday"},
      "not an object"]}})");
  // Of the five entries two survive. This must be an ASSERT because the lines below index into the
  // result.
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].jid, "1@s.whatsapp.net");
  EXPECT_EQ(chats[0].name, "Ana");
  EXPECT_EQ(chats[0].lastMessageTime, kT);
  EXPECT_EQ(chats[1].name, "");
  // A listing reports an unreadable time as 0, where a live event would take the current time. A
  // chat with time 0 then never looks newer than a since of kT in the sync test.
  EXPECT_EQ(chats[1].lastMessageTime, 0);
  // Text that isn't JSON and JSON of the wrong shape both give an empty list, so a caller can't
  // tell them from a gateway with no chats.
  for (const char* body : {"{}", R"({"results":{"data":{}}})", R"({"results":[]})", "nope", "[]"})
    EXPECT_TRUE(read_gowa_chats(body).empty()) << body;

  // Seven rows go in and five come out. An empty string is an acceptable id, but the number 1 is
  // not, and a row with no chat_jid is dropped. The chat's name sits beside the rows in chat_info
  // and is copied to each message of the group.
  const auto messages = read_gowa_chat_messages(R"({"results":{"chat_info":{"name":"Família"},"data":[
      {"id":"A","chat_jid":"9@g.us","sender_jid":"1@s.whatsapp.net","content":"oi @5511987654321","timestamp":"2025-12-06T05:46:40Z",
       "sender_display_name":"Ana","media_type":"document","filename":"x.pdf","is_from_me":false},
      {"id":"","chat_jid":"9@g.us","media_type":"audio","timestamp":"bad"},
      {"id":"C","chat_jid":"9@g.us","media_type":"video_note","is_from_me":true,"content":3},
      {"id":"D","chat_jid":"9@g.us","media_type":"gif"},
      {"id":"E","chat_jid":"9@g.us","media_type":""},
      {"id":1,"chat_jid":"9@g.us"},
      {"id":"F"}]}})",
                                                kMe);
  ASSERT_EQ(messages.size(), 5u);
  expect_message(messages[0],
                 Want{"A", "9@g.us", "1@s.whatsapp.net", "oi @5511987654321", kT, "Ana",
                      MediaKind{MK::document, std::nullopt, "x.pdf"}, false, true, "Família"},
                 "group row");
  // With no sender_jid the chat itself becomes the sender, and the unreadable time becomes 0
  // instead of the current time.
  expect_message(messages[1],
                 Want{.id = "", .chat = "9@g.us", .sender = "9@g.us", .text = "", .date = 0, .media = {MK::voice},
                      .chatName = "Família"},
                 "empty id, bad time");
  expect_message(messages[2],
                 Want{.id = "C", .chat = "9@g.us", .sender = "9@g.us", .text = "", .date = 0, .media = {MK::video},
                      .fromMe = true, .chatName = "Família"},
                 "video note");
  // An unknown word such as "gif" still means media, whereas an empty media_type means none.
  EXPECT_EQ(messages[3].media, MediaKind{MK::other});
  EXPECT_EQ(messages[4].media, MediaKind{});

  // The body contains the account's number just as in the group above, so the domain of the chat
  // is what turns off both the mention and the name.
  const auto person = read_gowa_chat_messages(
      R"({"results":{"chat_info":{"name":"Ana"},"data":[{"id":"P","chat_jid":"1@s.whatsapp.net","content":"@5511987654321"}]}})",
      kMe);
  ASSERT_EQ(person.size(), 1u);
  EXPECT_EQ(person[0].chatName, std::nullopt);  // only groups take the chat's name
  EXPECT_FALSE(person[0].mentionsMe);

  // An empty message_id is treated like a missing one, so a returned id is always non-empty in
  // these cases.
  EXPECT_EQ(read_gowa_send_reply(R"({"results":{"message_id":"3EB0"}})"), "3EB0");
  EXPECT_EQ(read_gowa_send_reply(R"({"results":{"message_id":""}})"), std::nullopt);
  EXPECT_EQ(read_gowa_send_reply("{}"), std::nullopt);
}

TEST(Listings, OpenwaReader) {
  // The gateway's waMessageId is preferred to the row's own id: the first row becomes W1, and db2
  // is used where there is no other. Direction "outgoing" stands for fromMe, an empty from falls
  // back to the chat, and the document's name is found under metadata.media. The revoked row, the
  // row without a chat and the bare 7 are dropped, leaving two. An empty chatName counts as none.
  const auto messages = read_openwa_messages(R"({"messages":[
      {"waMessageId":"W1","id":"db1","chatId":"120@g.us","author":"5@c.us","from":"6@c.us","body":"@5511987654321",
       "type":"image","timestamp":"1765000000","direction":"outgoing","chatName":"Grupo"},
      {"id":"db2","chatId":"5@c.us","from":"","type":"document","timestamp":0,"direction":"incoming",
       "metadata":{"media":{"filename":"a.pdf"}},"chatName":""},
      {"id":"db3","chatId":"5@c.us","type":"revoked"},
      {"id":"db4"},
      7]})",
                                             kMe);
  ASSERT_EQ(messages.size(), 2u);
  expect_message(messages[0],
                 Want{.id = "W1", .chat = "120@g.us", .sender = "5@c.us", .text = "@5511987654321",
                      .media = {MK::image}, .fromMe = true, .mentionsMe = true, .chatName = "Grupo"},
                 "group row");
  expect_message(messages[1],
                 Want{.id = "db2", .chat = "5@c.us", .sender = "5@c.us", .text = "", .date = 0,
                      .media = {MK::document, std::nullopt, "a.pdf"}},
                 "document row");
  for (const char* body : {"{}", R"({"messages":{}})", "[]", "x"}) EXPECT_TRUE(read_openwa_messages(body, kMe).empty());
}

// The steps build on one another through the shared state: no provider, then a provider with an
// old generation, then current deliveries. Reordering them would break the checks that nothing has
// been recorded yet.
TEST(Intake, DropsStaleBodiesAndRecordsEveryCurrentDelivery) {
  {
    // The block ends the life of this handle before translate_gateway_event is called; later lines
    // take a fresh one for each access.
    auto state = whatsapp_state();
    // Later calls pass 7 for a current delivery and 6 for a stale one.
    state->generation = 7;
    state->provider.reset();
    state->webhook = {WebhookState::Kind::listening};
    state->lastDelivery.reset();
    state->me = "5511987654321@s.whatsapp.net";
  }
  const std::string body =
      gowa_event(gowa_payload({{"chat_id", "1@g.us"}, {"body", "@5511987654321"}})).dump();
  // The body is valid and the generation matches, so the missing provider is the sole reason for
  // the refusal.
  EXPECT_FALSE(translate_gateway_event(body, 7, GatewayKind::gowa).has_value());  // link stopped
  EXPECT_FALSE(whatsapp_state()->lastDelivery.has_value());

  auto provider = build_provider(GatewayKind::gowa, *check_gateway_url("http://127.0.0.1:3000"), std::nullopt).value();
  // With a provider in place, the next call can fail on its generation alone.
  whatsapp_state()->provider = provider;
  EXPECT_FALSE(translate_gateway_event(body, 6, GatewayKind::gowa).has_value());  // stale generation
  EXPECT_FALSE(whatsapp_state()->lastDelivery.has_value());
  EXPECT_EQ(whatsapp_state()->webhook.kind, WebhookState::Kind::listening);

  // Recording comes apart from reading: a body that can't be parsed yields no message, yet it
  // proves that the gateway reaches the listener, so the webhook moves from listening to
  // registered.
  EXPECT_FALSE(translate_gateway_event("not json", 7, GatewayKind::gowa).has_value());
  EXPECT_TRUE(whatsapp_state()->lastDelivery.has_value());  // still a delivery
  EXPECT_EQ(whatsapp_state()->webhook.kind, WebhookState::Kind::registered);

  const auto m = translate_gateway_event(body, 7, GatewayKind::gowa);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->mentionsMe);
  EXPECT_FALSE(translate_gateway_event(body, 7, GatewayKind::openwa).has_value());  // the listener's dialect decides
  // The state outlives this test, so the provider is taken out again and later tests start without
  // one.
  whatsapp_state()->provider.reset();
}

// GoogleTest builds a new fixture for each test, so the fake gateway starts with no replies and an
// empty call list. That is what allows the tests to compare calls() as a whole.
class Fetch : public ::testing::Test {
 protected:
  test::FakeGateway gateway;
  std::shared_ptr<WhatsappProvider> provider(GatewayKind kind) {
    return build_provider(kind, *check_gateway_url(gateway.base()), std::nullopt).value();
  }
};

// The name is derived from n, so an expected chatName such as "chat 1" can be traced back to its
// listing row.
Json gowa_chat(int n, const std::string& time, const char* domain = "s.whatsapp.net") {
  return {{"jid", std::to_string(n) + "@" + domain}, {"name", "chat " + std::to_string(n)}, {"last_message_time", time}};
}

TEST_F(Fetch, GowaSyncAsksAtMostEightChatsWithNewMessages) {
  // The space in the id is deliberate: it shows up as "dev+1" in the expected queries and so
  // checks the encoding.
  gateway.json("GET /devices", 200, {{"results", Json::array({{{"id", "dev 1"}, {"state", "logged_in"}, {"jid", "9@s.whatsapp.net"}}})}});
  // The order of these rows matters. The limit of eight covers the first eight rows of the
  // listing, before old and unreadable ones are left out: rows 1 to 8 minus chats 2 and 3 leaves
  // six chats to ask. Chats 9 and 10 are new enough but lie beyond the limit.
  Json chats = Json::array();
  chats.push_back(gowa_chat(1, "2025-12-06T05:46:41Z", "g.us"));  // new, a group
  chats.push_back(gowa_chat(2, "2025-12-06T05:46:40Z"));          // not newer than since
  chats.push_back(gowa_chat(3, "unreadable"));
  for (int n = 4; n <= 10; ++n) chats.push_back(gowa_chat(n, "2025-12-06T06:00:00Z"));
  gateway.json("GET /chats", 200, {{"results", {{"data", chats}}}});
  // A reply with one message and no chat_info, so any chat name in the result must have come from
  // the chat listing.
  auto rows = [](const std::string& chat, const std::string& id, const std::string& time) {
    return Json{{"results",
                 {{"data", Json::array({{{"id", id}, {"chat_jid", chat}, {"content", id}, {"timestamp", time}}})}}}};
  };
  // The group is asked first but holds the latest message, so g1 coming last in the result proves
  // that the messages are sorted across chats.
  gateway.json("GET /chat/1@g.us/messages", 200, rows("1@g.us", "g1", "2025-12-06T05:50:00Z"));
  // Times run from 05:40 for chat 4 up to 05:46 for chat 10, all earlier than kT at 05:46:40. The
  // messages are still expected back, so filtering by time is left to start_time in the request
  // and is not repeated on the reply.
  for (int n = 4; n <= 10; ++n)
    gateway.json("GET /chat/" + std::to_string(n) + "@s.whatsapp.net/messages", 200,
                 rows(std::to_string(n) + "@s.whatsapp.net", "m" + std::to_string(n),
                      "2025-12-06T05:4" + std::to_string(n - 4) + ":00Z"));
  auto p = provider(GatewayKind::gowa);
  auto got = fetch_recent_messages(*p, kT, std::nullopt);
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> ids;
  for (const auto& m : *got) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m4", "m5", "m6", "m7", "m8", "g1"}));  // by date; chats 9, 10 never asked
  // Here the name was filled in from the chat listing; the person's chat on the next line has a
  // listed name too but does not take it.
  EXPECT_EQ(got->back().chatName, "chat 1");
  EXPECT_EQ(got->front().chatName, std::nullopt);
  // Since in UTC text with its colons percent-encoded. The "@" in the chat paths below stays as it
  // is.
  const std::string start = "start_time=2025-12-06T05%3A46%3A40Z";
  // Compares the exact requests in order. The device is looked up once, ahead of the rest, and its
  // id goes on each later query. This check has to come before the fetches below, which add calls
  // of their own.
  EXPECT_EQ(gateway.calls(),
            (std::vector<std::string>{"GET /devices", "GET /chats?limit=20&device_id=dev+1",
                                      "GET /chat/1@g.us/messages?limit=10&" + start + "&device_id=dev+1",
                                      "GET /chat/4@s.whatsapp.net/messages?limit=10&" + start + "&device_id=dev+1",
                                      "GET /chat/5@s.whatsapp.net/messages?limit=10&" + start + "&device_id=dev+1",
                                      "GET /chat/6@s.whatsapp.net/messages?limit=10&" + start + "&device_id=dev+1",
                                      "GET /chat/7@s.whatsapp.net/messages?limit=10&" + start + "&device_id=dev+1",
                                      "GET /chat/8@s.whatsapp.net/messages?limit=10&" + start + "&device_id=dev+1"}));

  // A since in the future asks no chat; a failed chat ends the fetch with its error.
  EXPECT_TRUE(fetch_recent_messages(*p, kT * 2, std::nullopt).value().empty());
  // Chats 1 and 4 answer before chat 5 fails, yet the result is the error and not a partial list.
  // The code in the reply body becomes the error's text.
  gateway.json("GET /chat/5@s.whatsapp.net/messages", 500, {{"code", "BOOM"}});
  EXPECT_EQ(fetch_recent_messages(*p, kT, std::nullopt).error(), (GatewayError{GatewayError::Kind::refused, "BOOM"}));
}

TEST_F(Fetch, OpenwaListingsAndTheOpenedChat) {
  // The space in the id becomes %20 in a path, where the query of the other dialect writes it as a
  // plus sign.
  gateway.json("GET /api/sessions", 200, Json::array({{{"id", "s 1"}, {"name", "bravik"}, {"status", "ready"}}}));
  // Sent out of order, with a and c sharing the time 10. Sorting by date has to give a, c, b,
  // keeping a ahead of c as it was received.
  gateway.json("GET /api/sessions/s%201/messages", 200,
               {{"messages", Json::array({{{"id", "b"}, {"chatId", "5@c.us"}, {"timestamp", 20}},
                                          {{"id", "a"}, {"chatId", "5@c.us"}, {"timestamp", 10}},
                                          {{"id", "c"}, {"chatId", "5@c.us"}, {"timestamp", 10}}})}});
  auto p = provider(GatewayKind::openwa);
  // A negative since is passed to the gateway unchanged, as the expected query shows.
  auto got = fetch_recent_messages(*p, -5, std::nullopt);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, "a");  // stable
  EXPECT_EQ((*got)[1].id, "c");
  EXPECT_EQ((*got)[2].id, "b");
  auto opened = fetch_chat_messages(*p, "5@s.whatsapp.net", std::nullopt);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->size(), 3u);
  // The sessions are listed once for two fetches, so the provider keeps the session id it found
  // the first time.
  EXPECT_EQ(gateway.calls(),
            (std::vector<std::string>{"GET /api/sessions",
                                      "GET /api/sessions/s%201/messages?since=-5&limit=50&inlineMedia=false",
                                      "GET /api/sessions/s%201/messages?chatId=5%40c.us&limit=10&inlineMedia=false"}));

  // A second gateway is used because the first provider already knows its session. This one has to
  // look it up, and the 401 from that lookup must reach the caller as unauthorized.
  test::FakeGateway down;
  down.json("GET /api/sessions", 401, Json::object());
  auto q = build_provider(GatewayKind::openwa, *check_gateway_url(down.base()), std::nullopt).value();
  EXPECT_EQ(fetch_recent_messages(*q, 0, std::nullopt).error().kind, GatewayError::Kind::unauthorized);
}

TEST_F(Fetch, GowaOpenedChat) {
  auto p = provider(GatewayKind::gowa);
  // With the id already known no device lookup is made, which is why the expected calls hold a
  // single request and no reply for /devices is set up.
  p->remember_id("d");
  gateway.json("GET /chat/1@g.us/messages", 200,
               {{"results", {{"chat_info", {{"name", "G"}}}, {"data", Json::array({{{"id", "x"}, {"chat_jid", "1@g.us"}}})}}}});
  auto got = fetch_chat_messages(*p, "1@g.us", std::nullopt);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  // An opened chat involves no chat listing, so the name comes from chat_info in the reply itself.
  EXPECT_EQ((*got)[0].chatName, "G");
  EXPECT_EQ(gateway.calls(), std::vector<std::string>{"GET /chat/1@g.us/messages?limit=10&device_id=d"});
}

}  // namespace
