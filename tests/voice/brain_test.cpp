// The voice brain against a scripted loopback Messages API: the request it sends, the conversation
// it keeps (forgetting, the 24-message cut, tool calls and their results, pauses, dangling calls),
// failures and the model fallback, and the answer cleaned for speech.
#include <gtest/gtest.h>

#include <regex>

#include "app/foundation/identity.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/voice/brain.h"
#include "platform/fake/secret_store.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"
#include "tests/voice/island_stand_in.h"
#include "tests/voice/messages_script.h"

using namespace std::chrono_literals;
using test::claude_reply;
using test::http_answer;
using test::text_block;
using test::tool_use_block;

namespace {

// The endpoint is decided once per process: one world for the whole program.
struct BrainWorld {
  test::TempEnv env;
  test::MessagesScript api;
  std::shared_ptr<platform::fake::MemoryCredentialStore> store = std::make_shared<platform::fake::MemoryCredentialStore>();
  BrainWorld() {
    env.set("NUBIX_ANTHROPIC_BASE_URL", api.url("/"));
    env.set("BRAVIK_ANTHROPIC_BASE_URL", std::nullopt);
    set_credential_store(store);
  }
};
BrainWorld& world() {
  static auto* w = new BrainWorld();
  return *w;
}

class VoiceBrain : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)w.store->write(kAppIdentifier, "anthropic-api-key", "sk-ant-voice");
    island = std::make_shared<test::IslandStandIn>([this](const Json& ask) -> std::optional<std::string> {
      const Json& input = ask["input"];
      if (input.value("action", "") == "list") return pills;
      return R"({"done":["Tea"]})";
    });
    set_event_emitter(island);
    env.tools.island_wait = 2s;
    env.now = [this] { return clock; };
    env.configured_model = [this] { return configured; };
    conversation.last_question = clock;
    first_request = w.api.count();
  }
  void TearDown() override { set_event_emitter(nullptr); }

  std::vector<Json> sent() const {
    const auto all = w.api.bodies();
    return {all.begin() + static_cast<std::ptrdiff_t>(first_request), all.end()};
  }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }

  BrainWorld& w = world();
  std::shared_ptr<test::IslandStandIn> island;
  std::string pills = R"(["Stripe"])";
  std::string configured = "claude-opus-5";
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  VoiceBrainEnv env;
  VoiceConversation conversation;
  size_t first_request = 0;
};

TEST_F(VoiceBrain, TheRequestItSendsAndTheCleanedAnswer) {
  w.api.script({claude_reply(Json::array({text_block("## It is *ten* past four [1].")}))});
  auto answer = voice_brain_turn(conversation, "what time is it", env);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->answer, "It is ten past four .");
  EXPECT_FALSE(answer->acted);

  ASSERT_EQ(sent().size(), 1u);
  const Json body = sent()[0];
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "system", "messages", "tools"}));
  EXPECT_EQ(body["model"], "claude-haiku-4-5");
  EXPECT_EQ(body["max_tokens"], 1024);
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"user","content":"what time is it"}])"));
  ASSERT_EQ(body["tools"].size(), 6u);
  EXPECT_EQ(body["tools"].back().dump(), R"({"type":"web_search_20250305","name":"web_search","max_uses":3})");

  const std::string system = body["system"];
  const std::regex shape(
      "You are Nubix, a voice assistant living at the top of the screen of the user's Linux computer, a bit like "
      "Jarvis: quick, warm, a little playful\\. It is \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}\\.\n"
      "Everything you write is read aloud: [^\n]*\nAct with the tools [^\n]*\nEmail: [^\n]*\n"
      "When you need an answer from the user, end with one short question\\. Otherwise never end with a question\\.\n"
      "Pills: \\[\"Stripe\"\\]");
  EXPECT_TRUE(std::regex_match(system, shape)) << system;
  // The island was asked for the pills' list.
  EXPECT_EQ(island->recorded.named("voice-ask").back().payload["input"], Json::parse(R"({"action":"list"})"));

  // The conversation holds the question and Claude's reply as it came.
  EXPECT_EQ(conversation.messages.size(), 2u);
  EXPECT_EQ(conversation.messages[1].dump(),
            R"({"role":"assistant","content":[{"type":"text","text":"## It is *ten* past four [1]."}]})");
}

TEST(VoicePrompt, DateAndTimeArePaddedAndThePillsTextEndsIt) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 59;
  const std::string prompt = voice_system_prompt(t, "");
  EXPECT_NE(prompt.find(" It is 2026-01-05 07:03.\nEverything"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("Otherwise never end with a question.\nPills: "));
}

TEST_F(VoiceBrain, ASilentIslandLeavesThePillsEmpty) {
  auto silent = std::make_shared<test::IslandStandIn>([](const Json&) { return std::nullopt; });
  set_event_emitter(silent);
  env.tools.island_wait = 100ms;
  w.api.script({claude_reply(Json::array({text_block("Hi.")}))});
  ASSERT_TRUE(voice_brain_turn(conversation, "hello", env));
  EXPECT_TRUE(sent().at(0)["system"].get<std::string>().ends_with("\nPills: "));
}

TEST_F(VoiceBrain, NinetyOneSecondsForgetNinetyKeep) {
  for (const auto& [gap, kept] : {std::pair{90s, true}, std::pair{91s, false}}) {
    VoiceConversation c;
    c.last_question = clock;
    c.messages = Json::parse(R"([{"role":"user","content":"first"},{"role":"assistant","content":[]}])");
    env.now = [at = clock + gap] { return at; };
    w.api.script({claude_reply(Json::array({text_block("Sure.")}))});
    ASSERT_TRUE(voice_brain_turn(c, "second", env));
    EXPECT_EQ(sent().back()["messages"].size(), kept ? 3u : 1u) << gap.count();
    EXPECT_EQ(c.last_question, clock + gap);
  }
}

TEST_F(VoiceBrain, TheCutKeepsAtMostTwentyFourMessagesStartingAtAQuestion) {
  // Question, tool call, tool result, answer: four messages per earlier question, six of them.
  for (int i = 0; i < 6; ++i) {
    conversation.messages.push_back(Json{{"role", "user"}, {"content", "q" + std::to_string(i)}});
    conversation.messages.push_back(
        Json{{"role", "assistant"}, {"content", Json::array({tool_use_block("t" + std::to_string(i), "pills", {})})}});
    conversation.messages.push_back(
        Json{{"role", "user"},
             {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "x"}}})}});
    conversation.messages.push_back(Json{{"role", "assistant"}, {"content", Json::array({text_block("a")})}});
  }
  ASSERT_EQ(conversation.messages.size(), 24u);
  w.api.script({claude_reply(Json::array({text_block("Done.")}))});
  ASSERT_TRUE(voice_brain_turn(conversation, "q6", env));
  // 25 messages: the last 24 start with q0's tool call; the first question among them is q1.
  const Json messages = sent().at(0)["messages"];
  EXPECT_EQ(messages.size(), 21u);
  EXPECT_EQ(messages[0]["content"], "q1");
  EXPECT_EQ(messages.back()["content"], "q6");
}

TEST_F(VoiceBrain, AToolCallThenTextGivesTwoRepliesAndOneResult) {
  w.api.script({claude_reply(Json::array({text_block("Adding it."),
                                          tool_use_block("toolu_1", "pills", {{"action", "add"}, {"names", {"Tea"}}})}),
                             "tool_use"),
                claude_reply(Json::array({text_block("Tea is on your island.")}))});
  auto answer = voice_brain_turn(conversation, "add tea", env);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->answer, "Tea is on your island.");
  EXPECT_TRUE(answer->acted);
  ASSERT_EQ(conversation.messages.size(), 4u);
  EXPECT_EQ(conversation.messages[1]["role"], "assistant");
  EXPECT_EQ(conversation.messages[2].dump(),
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"{\"done\":[\"Tea\"]}"}]})");
  EXPECT_EQ(conversation.messages[3]["role"], "assistant");
  // The second request carried the call and its result; the same prompt and tools.
  const auto bodies = sent();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["messages"].size(), 3u);
  EXPECT_EQ(bodies[1]["system"], bodies[0]["system"]);
}

TEST_F(VoiceBrain, FiveToolCallRepliesEndAfterTheFifth) {
  std::vector<std::string> script;
  for (int i = 0; i < 6; ++i)
    script.push_back(claude_reply(
        Json::array({text_block(i == 1 ? "Still looking." : " "), tool_use_block("t" + std::to_string(i), "pills",
                                                                                 {{"action", "list"}})}),
        "tool_use"));
  w.api.script(script);
  auto answer = voice_brain_turn(conversation, "keep going", env);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(sent().size(), 5u);
  EXPECT_EQ(answer->answer, "Still looking.");  // the last text that was not empty
  EXPECT_FALSE(answer->acted);                  // listing changes nothing
  // Each call got its result: nothing dangles, so nothing is removed.
  EXPECT_EQ(conversation.messages.size(), 11u);
  EXPECT_EQ(conversation.messages.back()["role"], "user");
  w.api.script({});
}

TEST_F(VoiceBrain, AToolCallCutByMaxTokensIsRemoved) {
  w.api.script({claude_reply(Json::array({text_block("Let me"), tool_use_block("t", "pills", {{"action", "list"}})}),
                             "max_tokens")});
  auto answer = voice_brain_turn(conversation, "list my pills", env);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, "Let me");
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(conversation.messages.dump(), R"([{"role":"user","content":"list my pills"}])");
}

TEST_F(VoiceBrain, APausedReplyIsContinued) {
  w.api.script({claude_reply(Json::array({text_block("Searching.")}), "pause_turn"),
                claude_reply(Json::array({text_block("Sunny, 12 degrees.")}))});
  auto answer = voice_brain_turn(conversation, "weather in Lyon", env);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, "Sunny, 12 degrees.");
  const auto bodies = sent();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["messages"].back()["content"][0]["text"], "Searching.");
  // A reply without content or stop reason ends the turn with no text.
  w.api.script({http_answer(200, "{}")});
  answer = voice_brain_turn(conversation, "and tomorrow", env);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, "");
  EXPECT_EQ(conversation.messages.back().dump(), R"({"role":"assistant","content":[]})");
}

TEST_F(VoiceBrain, FailuresAndTheFallbackModel) {
  // The first request fails on both models: the question goes, the failure is the last error.
  conversation.messages = Json::parse(R"([{"role":"user","content":"before"},{"role":"assistant","content":[]}])");
  w.api.script({http_answer(500, R"({"error":{"message":"overloaded"}})"), http_answer(502, "busy")});
  auto failed = voice_brain_turn(conversation, "what now", env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Claude API 502 Bad Gateway: busy");
  EXPECT_EQ(conversation.messages.size(), 2u);
  EXPECT_NE(log().find("voice: Claude API 500 Internal Server Error: overloaded; the chat's model instead"),
            std::string::npos);
  EXPECT_NE(log().find("voice: Claude turn failed: Claude API 502"), std::string::npos);

  // Haiku fails, the configured model answers.
  w.api.script({http_answer(500, R"({"error":{"message":"haiku down"}})"), claude_reply(Json::array({text_block("Yes.")}))});
  auto answer = voice_brain_turn(conversation, "still there", env);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->answer, "Yes.");
  auto bodies = sent();
  EXPECT_EQ(bodies.at(bodies.size() - 2)["model"], "claude-haiku-4-5");
  EXPECT_EQ(bodies.back()["model"], "claude-opus-5");

  // No configured model: one request, no second try.
  configured.clear();
  const size_t before = w.api.count();
  w.api.script({http_answer(500, "")});
  EXPECT_FALSE(voice_brain_turn(conversation, "again", env));
  EXPECT_EQ(w.api.count(), before + 1);

  // A later request fails after a tool acted: the question, the call and its result stay, and
  // the answer is empty with acted.
  configured = "claude-opus-5";
  conversation.messages = Json::array();
  w.api.script({claude_reply(Json::array({tool_use_block("t9", "pills", {{"action", "add"}, {"names", {"Tea"}}})}),
                             "tool_use"),
                http_answer(500, ""), http_answer(500, "")});
  answer = voice_brain_turn(conversation, "add tea", env);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answer, "");
  EXPECT_TRUE(answer->acted);
  EXPECT_EQ(conversation.messages.size(), 3u);

  // Without a key nothing is sent.
  (void)w.store->remove(kAppIdentifier, "anthropic-api-key");
  const size_t sent_before = w.api.count();
  failed = voice_brain_turn(conversation, "hello", env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "API key missing. Open settings.");
  EXPECT_EQ(w.api.count(), sent_before);
  EXPECT_EQ(conversation.messages.size(), 3u);
}

TEST(CleanSpokenAnswer, MarksAndBracketsGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"# Weather\n\n**Sunny** and _warm_ `today` [1][2].", "Weather Sunny and warm today ."},
      {"[1]", ""},
      {"See [the docs](https://x.example/a_b) now", "See (https://x.example/ab) now"},
      {"a ] b", "a ] b"},
      {"before [unclosed rest", "before"},
      {"[[nested] still] out", "out"},
      {"  spaced \t out\u00a0here  ", "spaced out here"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_spoken_answer(in), out) << in;
}

}  // namespace
