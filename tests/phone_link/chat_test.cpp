// Phone chat over real outgoing queues with a scripted backend (its deltas, its failures, a turn that
// hangs until released) and the clock passed by hand: the refusals, one turn at a time, the rate
// window, the answer in chunks, the replacement answer, cancelling and resetting.
#include <gtest/gtest.h>

#include <future>

#include "app/foundation/runtime.h"
#include "app/phone_link/phone_chat.h"
#include "tests/phone_link/hub_phone.h"
#include "tests/phone_link/stop_runtime.h"
#include "tests/support/program.h"

namespace {

using test::FakePhone;
using Lines = std::vector<std::string>;

// One turn as the backend will play it: the deltas go out in order, then the optional hang, then
// the reply. A default Script streams nothing and answers "ok", which is what a turn gets when the
// test queued no script for it.
struct Script {
  Lines deltas;
  // Either the whole final text or the kind of failure. The text is complete in itself and not a
  // continuation of the deltas: "Hel", "Hello" are followed by "Hello you".
  std::expected<std::string, ChatErrorKind> reply = std::string("ok");
  bool hang = false;  // after its deltas, until released
};

class ScriptedBackend final : public PhoneChatBackend {
 public:
  PhoneChatSnapshot status() override {
    std::lock_guard lock(mutex_);
    return snapshot;
  }
  // Takes the oldest queued script at the moment of the call, so a test must queue it before
  // sending the message. The returned closure owns its script, its sender and its own copy of the
  // shared future; it touches no member of the backend and holds no lock while it hangs.
  PhoneChatTurn start_turn(std::string model, std::string text, DeltaChannel::Sender deltas) override {
    std::lock_guard lock(mutex_);
    // Recorded as "model text" and only for turns that got this far, so a refused message leaves
    // no trace here.
    asked.push_back(model + " " + text);
    Script script;
    if (!scripts.empty()) {
      script = std::move(scripts.front());
      scripts.pop_front();
    }
    return [script = std::move(script), deltas = std::move(deltas), release = release_]() mutable {
      for (const auto& d : script.deltas) deltas.send(d);
      // Hanging turns all wait on the same future, so one release frees them together, and a
      // hanging script started after it would not block.
      if (script.hang) release.wait();
      return script.reply;
    };
  }
  void reset() override { ++resets; }

  // Works once per backend: a second set_value on the same promise throws. The fixture's
  // `released` flag keeps to that.
  void release() { released_.set_value(); }
  void script(Script next) {
    std::lock_guard lock(mutex_);
    scripts.push_back(std::move(next));
  }
  std::size_t turns_started() {
    std::lock_guard lock(mutex_);
    return asked.size();
  }

  std::mutex mutex_;
  // The two models a phone may name, with chat turned on; tests flip `enabled` in place between
  // turns.
  PhoneChatSnapshot snapshot{{{"openai/gpt-4o", "openai", "OpenAI \u00B7 gpt-4o"}, {"ollama/llama3", "ollama", "Ollama \u00B7 llama3"}}, true};
  std::deque<Script> scripts;
  Lines asked;
  std::atomic<int> resets = 0;

 private:
  std::promise<void> released_;
  // Must stay below released_, since members are initialized in declaration order and this one
  // takes its future from that promise. A promise hands out its future once; sharing it lets every
  // closure have a copy.
  std::shared_future<void> release_ = released_.get_future().share();
};

Json send(const std::string& id, const std::string& text, const std::string& model = "openai/gpt-4o") {
  return {{"type", "chatSend"}, {"id", id}, {"text", text}, {"model", model}};
}

// Put together by hand in the exact key order, so the tests compare the text on the wire and not
// just parsed values. Nothing is escaped, so the arguments must hold no quotes or backslashes.
std::string error_line(const std::string& id, const std::string& reason, const std::string& message) {
  return R"({"type":"chatError","id":")" + id + R"(","reason":")" + reason + R"(","message":")" + message + "\"}";
}

// The plain ending, used when the deltas already add up to the answer. A replacement answer ends
// with a chatDone that also has a text.
std::string done_line(const std::string& id) { return R"({"type":"chatDone","id":")" + id + "\"}"; }

// The placeholder makes a missing answer a failed comparison; back() on an empty vector would be
// undefined.
std::string last(const Lines& lines) { return lines.empty() ? "<no line>" : lines.back(); }

struct ChatFixture : ::testing::Test {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::shared_ptr<PhoneChat> chat = std::make_shared<PhoneChat>(backend);
  FakePhone phone, other;
  bool released = false;

  // A canceled turn no longer counts as running, yet its closure may still be waiting on the
  // future, so the release has to happen even when the chat looks idle. The flag avoids a second
  // release after a test did its own.
  void TearDown() override {
    if (!released) backend->release();
    EXPECT_TRUE(test::eventually([&] { return !chat->running_turn(); }));
  }
  void release() {
    released = true;
    backend->release();
  }

  void handle(FakePhone& p, uint64_t conn, const Json& message, uint64_t now = 0) {
    chat->handle_phone_chat(conn, p.own, message, now);
  }
  // What the phone got up to the turn's last line (chatDone or chatError).
  Lines after_turn(FakePhone& p) {
    Lines got;
    // Lines are collected across polls because drain() empties the queue, and one poll may see
    // only the first deltas. Both conditions must hold: no running turn, and a closing line as the
    // last one received.
    EXPECT_TRUE(test::eventually([&] {
      for (auto& line : p.drain()) got.push_back(std::move(line));
      return !chat->running_turn() && !got.empty() &&
             (got.back().starts_with(R"({"type":"chatDone")") || got.back().starts_with(R"({"type":"chatError")"));
    }));
    return got;
  }
  // What the phone got once no turn runs (for turns that end without a line).
  Lines when_idle(FakePhone& p) {
    EXPECT_TRUE(test::eventually([&] { return !chat->running_turn(); }));
    return p.drain();
  }
  // A turn that runs to its end (the default script answers "ok").
  Lines turn(FakePhone& p, uint64_t conn, const Json& message, uint64_t now = 0) {
    handle(p, conn, message, now);
    return after_turn(p);
  }
};

TEST_F(ChatFixture, RefusalsAnswerAtOnceAndStartNothing) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  // 4,000 characters but 16,000 bytes. It is accepted further down, while one more emoji is
  // refused, which shows that the limit counts characters.
  std::string four_thousand_emoji;
  for (int i = 0; i < 4000; ++i) four_thousand_emoji += emoji;
  // The padded text has 4,002 characters and is refused although only 4,000 remain without the
  // blanks, so the length is taken before any trimming. U+3000 counts as blank. Models must match
  // exactly, including case and trailing spaces. An id that is empty, longer than 64, contains a
  // space or is not a string gets no answer at all, and neither does an unknown type.
  const struct {
    Json message;
    std::string reason;  // "" for no answer at all
    std::string text;
  } cases[] = {
      {send("a1", std::string(4001, 'a')), "too_long", "The message is too long."},
      {send("a1", " " + std::string(4000, 'a') + "\n"), "too_long", "The message is too long."},
      {send("a1", four_thousand_emoji + emoji), "too_long", "The message is too long."},
      {send("a1", " \n\t\u3000"), "empty", "Nothing to send."},
      {{{"type", "chatSend"}, {"id", "a1"}, {"model", "openai/gpt-4o"}}, "empty", "Nothing to send."},
      {send("a1", "hi", "OpenAI/gpt-4o"), "not_allowed", "That model is not allowed for the phone."},
      {send("a1", "hi", "openai/gpt-4o "), "not_allowed", "That model is not allowed for the phone."},
      {{{"type", "chatSend"}, {"id", "a1"}, {"text", "hi"}}, "not_allowed", "That model is not allowed for the phone."},
      {send("", "hi"), "", ""},
      {send(std::string(65, 'i'), "hi"), "", ""},
      {send("a 1", "hi"), "", ""},
      {{{"type", "chatSend"}, {"id", 7}, {"text", "hi"}, {"model", "openai/gpt-4o"}}, "", ""},
      {{{"type", "chatWhatever"}, {"id", "a1"}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump().substr(0, 80));
    handle(phone, 1, c.message);
    // The id is read only when an answer is expected: in the silent cases it may be a number, and
    // get<std::string>() would throw on it.
    EXPECT_EQ(phone.drain(), c.reason.empty() ? Lines{} : Lines{error_line(c.message["id"].get<std::string>(), c.reason, c.text)});
    EXPECT_FALSE(chat->running_turn());
  }
  EXPECT_TRUE(backend->asked.empty());

  // Both limits at once, a 64-character id and 4,000 characters of text, and the turn still runs.
  EXPECT_EQ(turn(phone, 1, send(std::string(64, 'i'), four_thousand_emoji)),
            (Lines{R"({"type":"chatDelta","id":")" + std::string(64, 'i') + R"(","text":"ok"})", done_line(std::string(64, 'i'))}));

  // The same chat object sees the change with its next message. Turned off, a question gets an
  // error but a request for the models gets an empty list.
  backend->snapshot.enabled = false;
  handle(phone, 1, send("a2", "hi"));
  EXPECT_EQ(phone.drain(), Lines{error_line("a2", "off", "Chat from the phone is turned off on the computer.")});
  handle(phone, 1, {{"type", "chatModels"}});
  EXPECT_EQ(phone.drain(), Lines{R"({"type":"chatModels","models":[]})"});
  backend->snapshot.enabled = true;
  handle(phone, 1, {{"type", "chatModels"}});
  EXPECT_EQ(phone.drain(), Lines{R"({"type":"chatModels","models":[{"id":"openai/gpt-4o","provider":"openai","label":"OpenAI · gpt-4o"},{"id":"ollama/llama3","provider":"ollama","label":"Ollama · llama3"}]})"});
}

TEST_F(ChatFixture, OneTurnAtATimeAndOnlyItsPhoneCancelsIt) {
  backend->script({{"Thinking"}, std::string("Thinking done"), true});
  handle(phone, 1, send("a1", "question"));
  // The one queued line is the delta, so from here on the turn has started and is held by its
  // hang.
  ASSERT_TRUE(test::eventually([&] { return phone.queue->size() == 1; }));
  EXPECT_EQ(phone.drain(), Lines{R"({"type":"chatDelta","id":"a1","text":"Thinking"})"});

  handle(other, 2, send("b1", "mine?", "ollama/llama3"));
  EXPECT_EQ(other.drain(), Lines{error_line("b1", "busy", "Another answer is still being written.")});
  // Three requests that must not stop a1: the right id from the wrong phone, the wrong id from the
  // right phone, and a reset from the wrong phone. A cancel needs both the connection and the id
  // to match.
  handle(other, 2, {{"type", "chatCancel"}, {"id", "a1"}});
  handle(phone, 1, {{"type", "chatCancel"}, {"id", "a2"}});
  handle(other, 2, {{"type", "chatReset"}});
  EXPECT_TRUE(chat->running_turn()) << "another phone's cancel and reset leave the turn running";
  EXPECT_EQ(backend->resets.load(), 1) << "but the reset empties the conversation";
  EXPECT_TRUE(other.drain().empty());

  handle(phone, 1, {{"type", "chatCancel"}, {"id", "a1"}});
  // Checked before the release: canceling ends the turn at once, without waiting for the backend
  // closure, which is still blocked.
  EXPECT_FALSE(chat->running_turn());
  EXPECT_EQ(phone.drain(), Lines{error_line("a1", "canceled", "Canceled.")});
  // Lets the canceled closure return "Thinking done". Neither phone may receive it, even with b2
  // starting right after.
  release();
  // The next turn runs normally; the canceled turn's late answer was thrown away.
  EXPECT_EQ(last(turn(other, 2, send("b2", "now", "ollama/llama3"))), done_line("b2"));
  EXPECT_TRUE(phone.drain().empty());
  // b1 is missing because a busy refusal never reaches the backend.
  EXPECT_EQ(backend->asked, (Lines{"openai/gpt-4o question", "ollama/llama3 now"}));
}

TEST_F(ChatFixture, ResetStopsTheOwnTurnAndStopOrSessionEndStopSilently) {
  backend->script({{}, std::string("late"), true});
  handle(phone, 1, send("a1", "q"));
  // This script sends no delta, so the queue can't show that the turn began; the backend's count
  // does.
  ASSERT_TRUE(test::eventually([&] { return backend->turns_started() == 1; }));
  handle(phone, 1, {{"type", "chatReset"}});
  EXPECT_EQ(phone.drain(), Lines{error_line("a1", "canceled", "Canceled.")});
  EXPECT_EQ(backend->resets.load(), 1);
  handle(phone, 1, {{"type", "chatReset"}});
  EXPECT_TRUE(phone.drain().empty()) << "no turn: only the conversation is emptied";
  EXPECT_EQ(backend->resets.load(), 2);

  // The hung turn still holds its thread; new turns are free to start.
  backend->script({{"part"}, std::string("never"), true});
  handle(phone, 1, send("a2", "q"));
  ASSERT_TRUE(test::eventually([&] { return phone.queue->size() == 1; }));
  phone.drain();
  // Connection 2 is the other phone and connection 1 the one that asked. The end of a session
  // stops only its own turn, and unlike chatReset it leaves the conversation alone: the reset
  // count stays at 2.
  chat->cancel_chat_of_client(2);
  EXPECT_TRUE(chat->running_turn()) << "another phone's session ending changes nothing";
  chat->cancel_chat_of_client(1);
  EXPECT_FALSE(chat->running_turn());
  EXPECT_EQ(backend->resets.load(), 2);

  backend->script({{}, std::string("never"), true});
  handle(other, 2, send("b1", "q"));
  // The third start after a1 and a2, both of which are canceled but still waiting in their
  // closures.
  ASSERT_TRUE(test::eventually([&] { return backend->turns_started() == 3; }));
  EXPECT_TRUE(chat->running_turn());
  // Stops the turn whichever phone owns it and empties the conversation too, hence the third
  // reset.
  chat->stop_phone_chat();
  EXPECT_FALSE(chat->running_turn());
  EXPECT_EQ(backend->resets.load(), 3);
  // Frees all three closures at once. Their late answers must reach nobody, and the session end
  // and the stop must have sent no line of their own, so both queues are empty.
  release();
  EXPECT_TRUE(when_idle(phone).empty());
  EXPECT_TRUE(when_idle(other).empty());
}

TEST_F(ChatFixture, TwelveTurnsInTenMinutes) {
  const uint64_t t = 1'000'000;
  // Twelve turns one second apart, from t to t + 11,000. Each counts against the limit from its
  // start time.
  for (uint64_t i = 0; i < 12; ++i) {
    const std::string id = "r" + std::to_string(i);
    if (i != 5) {
      EXPECT_EQ(last(turn(phone, 1, send(id, "q"), t + i * 1000)), done_line(id));
      continue;
    }
    // A refusal while a turn runs does not count; a canceled turn does.
    backend->script({{}, std::string("slow"), true});
    handle(phone, 1, send(id, "q"), t + i * 1000);
    // Turns 0 to 4 plus this one. Waiting for the start makes sure that the next message meets a
    // running turn.
    ASSERT_TRUE(test::eventually([&] { return backend->turns_started() == 6; }));
    handle(other, 2, send("busy", "q"), t + i * 1000 + 1);
    EXPECT_EQ(other.drain(), Lines{error_line("busy", "busy", "Another answer is still being written.")});
    handle(phone, 1, {{"type", "chatCancel"}, {"id", id}});
    EXPECT_EQ(phone.drain(), Lines{error_line(id, "canceled", "Canceled.")});
  }
  // One millisecond before the first turn is ten minutes old: all twelve still count, so this is
  // refused.
  handle(phone, 1, send("x", "q"), t + 599'999);
  EXPECT_EQ(phone.drain(), Lines{error_line("x", "rate", "Too many messages. Try again in a few minutes.")});
  // At exactly 600,000 ms the turn at t drops out and eleven remain, so there is room for one.
  // This also shows that the refused "x" was not counted, as it would have taken that place.
  EXPECT_EQ(last(turn(phone, 1, send("y", "q"), t + 600'000)), done_line("y"));
  // "y" filled the window again, and the next turn to drop out is the one at t + 1,000.
  handle(phone, 1, send("z", "q"), t + 600'001);
  EXPECT_EQ(phone.drain(), Lines{error_line("z", "rate", "Too many messages. Try again in a few minutes.")});
}

TEST_F(ChatFixture, TheAnswerArrivesInChunksOfAtMost8192Bytes) {
  // With no deltas the whole reply is new text at the end: 20,000 = 8,192 + 8,192 + 3,616, then
  // the closing line.
  backend->script({{}, std::string(20'000, 'a')});
  const Lines lines = turn(phone, 1, send("a1", "q"));
  ASSERT_EQ(lines.size(), 4u);
  const std::size_t sizes[] = {8192, 8192, 3616};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json delta = Json::parse(lines[i]);
    EXPECT_EQ(delta["type"], "chatDelta");
    EXPECT_EQ(delta["text"].get<std::string>().size(), sizes[i]);
  }
  EXPECT_EQ(lines[3], R"({"type":"chatDone","id":"a1"})");

  // A local model's growing text goes out as it grows; only the new part each time.
  backend->script({{"Hel", "Hello", "Hello"}, std::string("Hello you")});
  // The repeated "Hello" adds nothing and gives no line. The last piece, " you", comes from the
  // reply and not from a delta.
  EXPECT_EQ(turn(phone, 1, send("a2", "q")),
            (Lines{R"({"type":"chatDelta","id":"a2","text":"Hel"})", R"({"type":"chatDelta","id":"a2","text":"lo"})",
                   R"({"type":"chatDelta","id":"a2","text":" you"})", done_line("a2")}));

  // Text that was rewritten while streaming: the whole answer replaces it.
  backend->script({{"Draft one"}, std::string("Final answer")});
  // "Final answer" does not begin with "Draft one", so it can't be sent as growth. It travels in
  // the chatDone line, and the phone has to drop what it showed before.
  EXPECT_EQ(turn(phone, 1, send("a3", "q")), (Lines{R"({"type":"chatDelta","id":"a3","text":"Draft one"})",
                                                   R"({"type":"chatDone","id":"a3","text":"Final answer"})"}));

  // A replacement is cut to 30,000 bytes, then halved until its line is under 64,512 bytes
  // (control characters take six bytes each in JSON).
  backend->script({{"x"}, std::string(40'000, '\x01')});
  // Traced: 40,000 is cut to 30,000, which takes 180,000 bytes as JSON; 15,000 takes 90,000; 7,500
  // takes 45,000 and fits.
  const Lines cut = turn(phone, 1, send("a4", "q"));
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_LT(cut[1].size(), kChatLineBytes);
  EXPECT_EQ(Json::parse(cut[1])["text"].get<std::string>().size(), 7'500u);
}

TEST_F(ChatFixture, AFailedTurnSendsItsReasonAfterWhatWasStreamed) {
  const std::pair<ChatErrorKind, std::string> kinds[] = {
      {ChatErrorKind::NoKey, error_line("k", "no_key", "The computer has no key for that provider.")},
      {ChatErrorKind::Unreachable, error_line("k", "unreachable", "The computer could not reach the provider.")},
      {ChatErrorKind::Auth, error_line("k", "auth", "The provider refused the computer's key.")},
      {ChatErrorKind::Provider, error_line("k", "provider", "The provider returned an error.")},
      {ChatErrorKind::Internal, error_line("k", "internal", "Something went wrong on the computer.")},
  };
  // The same id can be used five times because turn() waits for each one to end. An error line
  // closes the turn by itself, with no chatDone after it.
  for (const auto& [kind, line] : kinds) {
    backend->script({{"partial"}, std::unexpected(kind)});
    EXPECT_EQ(turn(phone, 1, send("k", "q")), (Lines{R"({"type":"chatDelta","id":"k","text":"partial"})", line}));
  }
}

TEST_F(ChatFixture, AClosedQueueEndsTheTurn) {
  backend->script({{"a"}, std::string("ab"), true});
  handle(phone, 1, send("a1", "q"));
  ASSERT_TRUE(test::eventually([&] { return phone.queue->size() == 1; }));
  // Closed before the release, so the remaining "b" and the closing line have nowhere to go. The
  // turn must still end; otherwise the chat would stay busy for every phone.
  phone.queue->close();
  release();
  // Waits only for the turn to end, since no closing line can arrive on a closed queue.
  EXPECT_TRUE(test::eventually([&] { return !chat->running_turn(); }));
}

TEST(SplitNewText, OnlyGrowthIsSentInChunksOnCharacterBoundaries) {
  // `sent` is both input and output: what the phone already has, extended by what the call
  // returns. An equal text, a shorter one, or one that does not begin with it ("xbc") returns
  // nothing and leaves it unchanged.
  std::string sent = "ab";
  EXPECT_TRUE(split_new_text(sent, "ab").empty());
  EXPECT_TRUE(split_new_text(sent, "a").empty());
  EXPECT_TRUE(split_new_text(sent, "xbc").empty());
  EXPECT_EQ(sent, "ab");
  EXPECT_EQ(split_new_text(sent, "abc"), Lines{"c"});
  EXPECT_EQ(sent, "abc");

  // 8,191 one-byte characters then a two-byte one: the first chunk stops before it.
  std::string text = std::string(8191, 'x') + "\xC3\xA9" + "yz";
  sent.clear();
  // The text is 8,195 bytes. Cutting at 8,192 would split the two-byte character at 8,191, so the
  // first chunk ends at 8,191 and the second takes the remaining four bytes.
  const Lines chunks = split_new_text(sent, text);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], std::string(8191, 'x'));
  EXPECT_EQ(chunks[1], "\xC3\xA9yz");
  EXPECT_EQ(sent, text);
  // Two bytes would end inside the second character, so it is left out whole; three bytes have
  // room for it.
  EXPECT_EQ(cut_bytes("a\xC3\xA9", 2), "a");
  EXPECT_EQ(cut_bytes("a\xC3\xA9", 3), "a\xC3\xA9");
}

}  // namespace
