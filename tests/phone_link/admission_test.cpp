// Admission limits, the local-address rule, the phone line reader and the outgoing queue.
#include <gtest/gtest.h>

#include "app/phone_link/admission.h"
#include "app/phone_link/line_reader.h"
#include "app/phone_link/outgoing_queue.h"

namespace {

// Exercises four parts of the phone link directly, without opening a socket. admit_connection
// hands out a ticket that holds its place in the counts for as long as it lives, and
// mark_authenticated turns a waiting connection into a recent address. The line reader takes bytes
// in arbitrary pieces and gives back whole lines or a final result. The queue passes items from
// senders to one consumer, and its callbacks run within the calls, as the checks read their
// results straight after.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(LocalAddress, PrivateLoopbackAndLinkLocalOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},        {"127.0.0.2", true},      {"172.16.0.1", true},     {"172.31.255.255", true},
      {"172.32.0.1", false},     {"192.168.1.20", true},   {"169.254.3.4", true},    {"203.0.113.7", false},
      {"192.0.2.255", false},    {"8.8.8.8", false},       {"::1", true},            {"fc00::1", true},
      {"fdff::1", true},         {"fe80::1", true},        {"febf::1", true},        {"fec0::1", false},
      {"2001:db8::1", false},    {"::", false},            {"::ffff:192.168.1.20", true},
      {"::ffff:203.0.113.7", false}, {"::192.168.1.20", false},
  };
  for (const auto& [text, local] : cases) EXPECT_EQ(is_local_address(ip(text)), local) << text;
}

TEST(AdmissionLimits, EdgeCases) {
  using std::chrono::seconds;
  struct Step {
    const char* what;
    std::function<void(std::shared_ptr<Admission>&, std::vector<std::shared_ptr<AdmissionTicket>>&)> run;
  };
  // Storing the ticket in `held` keeps the connection counted; a refusal is null and is not
  // stored.
  auto admit = [](auto& a, auto& held, const char* address) {
    auto t = admit_connection(a, ip(address));
    if (t) held.push_back(t);
    return t;
  };
  // Marks addresses as recently authenticated, giving each ticket back at once.
  auto known = [](auto& a, std::initializer_list<const char*> addresses) {
    // The ticket goes at the end of each pass, so the list may be longer than the number of
    // connections allowed at once. The address stays recent all the same.
    for (const char* address : addresses) {
      auto t = admit_connection(a, ip(address));
      ASSERT_TRUE(t) << address;
      mark_authenticated(*t);
    }
  };
  const Step steps[] = {
      {"the ninth is refused, even from a recent address, until one ends",
       [&](auto& a, auto& held) {
         // Making all eight recent first keeps the limit on new addresses out of the way, so only
         // the total can refuse the ninth.
         known(a, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"});
         for (const char* x : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"})
           ASSERT_TRUE(admit(a, held, x)) << x;
         EXPECT_FALSE(admit(a, held, "10.0.0.1"));
         EXPECT_EQ(a->counts().open, 8u);
         held.pop_back();
         EXPECT_TRUE(admit(a, held, "10.0.0.1"));
       }},
      {"a third waiting connection from one address is refused until one authenticates",
       [&](auto& a, auto& held) {
         ASSERT_TRUE(admit(a, held, "192.168.1.20"));
         // The mapped form counts under the plain IPv4 address, so it cannot be used to get a
         // second allowance.
         ASSERT_TRUE(admit(a, held, "::ffff:192.168.1.20"));
         EXPECT_FALSE(admit(a, held, "192.168.1.20"));
         EXPECT_EQ(a->counts().pending.at(ip("192.168.1.20")), 2u);
         // The connection stays open; only its waiting count goes from 2 to 1, which makes room
         // for another from the same address.
         mark_authenticated(*held.front());
         mark_authenticated(*held.front());  // a second call does nothing
         EXPECT_EQ(a->counts().pending.at(ip("192.168.1.20")), 1u);
         EXPECT_EQ(a->counts().recent, std::vector<IpAddress>{ip("192.168.1.20")});
         EXPECT_TRUE(admit(a, held, "::ffff:192.168.1.20"));
       }},
      {"four new addresses waiting shut out a fifth, not a recent one",
       [&](auto& a, auto& held) {
         known(a, {"10.9.9.9"});
         for (const char* x : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) ASSERT_TRUE(admit(a, held, x));
         EXPECT_FALSE(admit(a, held, "10.0.0.5"));
         auto recent = admit(a, held, "10.9.9.9");
         ASSERT_TRUE(recent);
         EXPECT_FALSE(recent->new_address());
         EXPECT_EQ(a->counts().new_address_pending, 4u);
       }},
      {"deadlines: 3 s past six open or two new waiting, else 10 s",
       [&](auto& a, auto& held) {
         known(a, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"});
         EXPECT_EQ(admit(a, held, "10.0.0.1")->deadline(), seconds(10));  // nobody new waits
         EXPECT_EQ(admit(a, held, "10.1.0.1")->deadline(), seconds(10));  // one new waits before it
         EXPECT_EQ(admit(a, held, "10.1.0.2")->deadline(), seconds(10));
         // Only three are open before this one, so it is the two new waiting addresses that
         // shorten the deadline.
         EXPECT_EQ(admit(a, held, "10.0.0.2")->deadline(), seconds(3));  // two new wait
         held.erase(held.begin() + 1, held.begin() + 3);                  // the new ones end
         EXPECT_EQ(admit(a, held, "10.0.0.3")->deadline(), seconds(10));  // three open
         EXPECT_EQ(admit(a, held, "10.0.0.4")->deadline(), seconds(10));
         EXPECT_EQ(admit(a, held, "10.0.0.5")->deadline(), seconds(10));
         EXPECT_EQ(admit(a, held, "10.0.0.6")->deadline(), seconds(10));  // five open before it
         EXPECT_EQ(admit(a, held, "10.0.0.7")->deadline(), seconds(3));   // six open before it
       }},
      {"nine addresses authenticating leave the eight newest, each once",
       [&](auto& a, auto&) {
         known(a, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8",
                   "10.0.0.9", "10.0.0.5"});
         std::vector<IpAddress> want;
         for (const char* x : {"10.0.0.5", "10.0.0.9", "10.0.0.8", "10.0.0.7", "10.0.0.6", "10.0.0.4", "10.0.0.3", "10.0.0.2"})
           want.push_back(ip(x));
         EXPECT_EQ(a->counts().recent, want);
       }},
      {"every count is given back when the tickets go",
       [&](auto& a, auto& held) {
         known(a, {"10.0.0.1"});
         ASSERT_TRUE(admit(a, held, "10.0.0.1"));
         ASSERT_TRUE(admit(a, held, "10.0.0.2"));
         ASSERT_TRUE(admit(a, held, "fe80::2"));
         // One of the three has already left the waiting counts when the tickets go, so its end
         // must not subtract from them again.
         mark_authenticated(*held.back());
         held.clear();
         const auto c = a->counts();
         EXPECT_EQ(c.open, 0u);
         EXPECT_TRUE(c.pending.empty());
         EXPECT_EQ(c.new_address_pending, 0u);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto admission = std::make_shared<Admission>();
    std::vector<std::shared_ptr<AdmissionTicket>> held;
    step.run(admission, held);
  }
}

// Feeds the chunks one after the other and collects every result up to the end of the stream.
std::vector<PhoneLine> read_all(const std::vector<std::string>& chunks) {
  PhoneLineReader reader;
  std::vector<PhoneLine> out;
  // The one extra pass appends nothing and tells the reader that the stream has ended; with no
  // chunks it is the only pass.
  for (std::size_t i = 0; i <= chunks.size(); ++i) {
    const bool at_end = i == chunks.size();
    if (!at_end) reader.append(chunks[i]);
    while (auto line = reader.next(at_end)) {
      out.push_back(*line);
      // End and too long are final, so this leaves both loops.
      if (line->kind != PhoneLine::Kind::line) return out;
    }
  }
  return out;
}

std::string describe(const std::vector<PhoneLine>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += " | ";
    if (l.kind == PhoneLine::Kind::line) out += l.bytes.size() > 20 ? "line of " + std::to_string(l.bytes.size()) : "'" + l.bytes + "'";
    if (l.kind == PhoneLine::Kind::end_of_stream) out += "end";
    if (l.kind == PhoneLine::Kind::too_long) out += "too long";
  }
  return out;
}

TEST(PhoneLineReader, EdgeCases) {
  // The limit applies to the line without its ending: 65,536 bytes pass with either "\n" or
  // "\r\n". Only one "\r" is stripped, so with "\r\r\n" the line is 65,537 bytes and too long.
  const std::string max(65536, 'a');
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"hello\n"}, "'hello' | end"},
      {{"he", "llo\r\n", "x\n"}, "'hello' | 'x' | end"},
      {{"\n\r\n\n", "a\n"}, "'a' | end"},
      {{"a\rb\n"}, "'a\rb' | end"},
      {{"a\r\r\n"}, "'a\r' | end"},
      {{"tail"}, "end"},
      {{}, "end"},
      {{max + "\r\n"}, "line of 65536 | end"},
      {{max + "\n"}, "line of 65536 | end"},
      {{max + "a\n"}, "too long"},
      {{max + "\r\r\n"}, "too long"},
      {{max, "a"}, "too long"},  // an unterminated tail of 65,537 bytes at the end
      {{std::string(65535, 'a')}, "end"},
      {{max + "ab"}, "too long"},  // the bound is reached without a line feed
  };
  for (const auto& [chunks, want] : cases) EXPECT_EQ(describe(read_all(chunks)), want);
}

TEST(OutgoingQueueTest, BoundedClosableWithWaitingPushes) {
  auto queue = OutgoingQueue::create(2);
  auto a = queue->sender();
  EXPECT_EQ(a->try_push(OutgoingItem::line("1")), PushResult::queued);
  EXPECT_EQ(a->try_push(OutgoingItem::line("2")), PushResult::queued);
  EXPECT_EQ(a->try_push(OutgoingItem::line("3")), PushResult::full);
  std::vector<std::string> done;
  // Unlike try_push, push waits when the queue is full and reports the outcome later.
  a->push(OutgoingItem::line("3"), [&](bool ok) { done.push_back(ok ? "3 queued" : "3 lost"); });
  EXPECT_TRUE(done.empty());

  std::vector<std::string> popped;
  auto pop = [&] {
    queue->pop([&](std::optional<OutgoingItem> item) {
      popped.push_back(!item ? "end" : item->is_close() ? "close " + item->code : *item->text);
    });
  };
  // Taking "1" frees a place, and the waiting "3" moves in behind "2", so the order is kept.
  pop();
  EXPECT_EQ(done, std::vector<std::string>{"3 queued"});  // room was made
  pop();
  pop();
  a.reset();  // the last sender goes: the consumer sees the end after the queued items
  pop();
  EXPECT_EQ(popped, (std::vector<std::string>{"1", "2", "3", "end"}));

  auto closed = OutgoingQueue::create(1);
  auto b = closed->sender();
  // A close item takes up a place like a line does, so this queue of one is now full.
  EXPECT_EQ(b->try_push(OutgoingItem::close("closed", "off")), PushResult::queued);
  std::vector<bool> waiting;
  b->push(OutgoingItem::line("x"), [&](bool ok) { waiting.push_back(ok); });
  // Closing fails the waiting push and discards the queued item; later pushes get closed rather
  // than full.
  closed->close();
  EXPECT_EQ(waiting, std::vector<bool>{false});
  EXPECT_EQ(b->try_push(OutgoingItem::line("y")), PushResult::closed);
  EXPECT_EQ(closed->size(), 0u);
}

}  // namespace
