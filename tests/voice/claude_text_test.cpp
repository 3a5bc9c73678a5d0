// The one-shot text request and the dictation clean-up against the fake Messages API: the request
// as sent, how the answer is read, the failures, the clean-up's prompt and length guard, and a
// delivery that pastes the cleaned text.
#include <gtest/gtest.h>

#include "app/flow/cleanup.h"
#include "app/flow/dictation.h"
#include "app/flow/pill.h"
#include "app/foundation/events.h"
#include "app/foundation/paths.h"
#include "app/foundation/util.h"
#include "app/voice/claude_text.h"
#include "tests/support/recording_emitter.h"
#include "tests/voice/chat_world.h"

using namespace std::chrono_literals;

namespace {

using test::chat_world;
using test::claude_text_answer;
using test::http_answer;

std::string claude_blocks_answer(const Json& content) {
  return http_answer(200, Json{{"content", content}, {"stop_reason", "end_turn"}}.dump());
}

std::string words(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
  return out;
}

std::string log_text() { return test::read_file(local_data_dir() / "nubix.log"); }

class ClaudeText : public ::testing::Test {
 protected:
  void SetUp() override { world.key("anthropic-api-key", "sk-ant-text"); }
  static ClaudeTextRequest request(std::chrono::milliseconds timeout = 10s) {
    return ClaudeTextRequest{timeout, "claude-test-9", "Be brief.", "Say hi", 77};
  }
  test::ChatWorld& world = chat_world();
};

TEST_F(ClaudeText, SendsOneUserMessageAndJoinsTheTextBlocksAsSent) {
  world.server.answer(claude_blocks_answer(Json::array(
      {Json{{"type", "text"}, {"text", "\nFirst"}}, Json{{"type", "tool_use"}, {"id", "t1"}, {"input", Json::object()}},
       Json{{"type", "thinking"}, {"thinking", "hmm"}}, "stray", Json{{"type", "text"}, {"text", " second"}}})));
  auto answer = ask_claude_text(request());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "\nFirst second");

  EXPECT_NE(world.server.last_head().find("\r\nx-api-key: sk-ant-text\r\n"), std::string::npos);
  EXPECT_EQ(world.server.last_body().dump(),
            R"({"model":"claude-test-9","max_tokens":77,"system":"Be brief.","messages":[{"role":"user","content":"Say hi"}]})");
}

TEST_F(ClaudeText, FailuresComeBackAsTheirTexts) {
  struct Case {
    const char* what;
    std::string answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"only a tool block", claude_blocks_answer(Json::array({Json{{"type", "tool_use"}, {"id", "t"}}})), "empty answer"},
      {"blank text blocks", claude_blocks_answer(Json::array({Json{{"type", "text"}, {"text", " \n\u3000"}},
                                                              Json{{"type", "text"}, {"text", "\t"}}})),
       "empty answer"},
      {"no content", http_answer(200, R"({"id":"m"})"), "empty answer"},
      {"an API error", http_answer(529, R"({"error":{"message":"Overloaded"}})"), "Claude API 529 <unknown status code>: Overloaded"},
  };
  for (const Case& c : cases) {
    world.server.answer(c.answer);
    auto answer = ask_claude_text(request());
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
  }
}

TEST_F(ClaudeText, WithoutAKeyNothingIsSent) {
  world.key("anthropic-api-key", "");
  const size_t before = world.server.count();
  auto answer = ask_claude_text(request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "API key missing. Open settings.");
  EXPECT_EQ(world.server.count(), before);
}

TEST(CleanupPrompt, PolishedIntoOutlookWithVocabularyHasElevenLines) {
  const std::string prompt = cleanup_system_prompt(Style::polished, "Outlook", {"Nubix", "Memphis"});
  std::vector<std::string> lines;
  for (size_t from = 0;;) {
    const size_t nl = prompt.find('\n', from);
    lines.push_back(prompt.substr(from, nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  ASSERT_EQ(lines.size(), 11u) << prompt;
  EXPECT_EQ(lines[0], "You turn raw speech-to-text into the text the speaker meant to type.");
  EXPECT_EQ(lines[2], "When the speaker corrects themselves (\"at 3, no, at 4\"), keep only the correction.");
  EXPECT_EQ(lines[4],
            "Write it as clean, well-formed sentences suitable for an email, with paragraphs when the speaker changes "
            "topic. Keep it in the speaker's own words; do not add greetings or sign-offs they did not say.");
  EXPECT_EQ(lines[7], "Keep marks like \u27e61\u27e7 exactly as they are, where they are: they stand for text inserted later.");
  EXPECT_EQ(lines[9], "It will be pasted in Outlook.");
  EXPECT_EQ(lines[10], "Spell these words exactly like this: Nubix, Memphis.");

  const std::string natural = cleanup_system_prompt(Style::natural, "", {});
  EXPECT_EQ(std::count(natural.begin(), natural.end(), '\n'), 8) << "no app line for an empty name, no vocabulary line";
  EXPECT_NE(natural.find("\nKeep the speaker's tone and words: casual stays casual. Only make it read the way they meant it.\n"),
            std::string::npos);
  EXPECT_TRUE(natural.ends_with("without tags, quotes or comments."));

  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back("v" + std::to_string(i));
  const std::string listed = cleanup_system_prompt(Style::natural, std::nullopt, many);
  EXPECT_TRUE(listed.ends_with(", v198, v199.")) << listed.substr(listed.size() - 40);
}

TEST(CleanupLength, TheAnswerMustStayNearTheInputLength) {
  struct Case {
    uint64_t input, cleaned;
    bool fits;
  };
  for (const Case& c : std::vector<Case>{{10, 18, true}, {10, 19, false}, {10, 4, true}, {10, 3, false}, {10, 0, false},
                                         {3, 8, true}, {3, 9, false}}) {
    EXPECT_EQ(cleanup_length_fits(c.input, c.cleaned), c.fits) << c.input << " -> " << c.cleaned;
  }
}

TEST_F(ClaudeText, CleanUpSendsTheDictationAndKeepsAPlausibleAnswer) {
  const std::string input = words(10);
  struct Case {
    std::string answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"<dictation>\n  " + words(18) + "\n</dictation>\n", words(18)},
      {words(19), input},
      {words(4), words(4)},
      {words(3), input},
      {"<dictation></dictation>", input},
  };
  for (const Case& c : cases) {
    world.server.answer(claude_text_answer(c.answer));
    EXPECT_EQ(clean_up_dictation(input, Style::polished, "Outlook", {"Nubix"}), c.expected) << c.answer;
  }
  const Json body = world.server.last_body();
  EXPECT_EQ(body["model"], "claude-haiku-4-5");
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["system"], cleanup_system_prompt(Style::polished, "Outlook", {"Nubix"}));
  EXPECT_EQ(body["messages"][0]["content"], "<dictation>\n" + input + "\n</dictation>");
}

TEST_F(ClaudeText, CleanUpSendsNothingForShortVerbatimOrKeylessText) {
  const size_t before = world.server.count();
  EXPECT_EQ(clean_up_dictation("two words", Style::polished, std::nullopt, {}), "two words");
  EXPECT_EQ(clean_up_dictation(words(5), Style::verbatim, std::nullopt, {}), words(5));
  world.key("anthropic-api-key", "");
  EXPECT_EQ(clean_up_dictation(words(5), Style::natural, std::nullopt, {}), words(5));
  EXPECT_EQ(world.server.count(), before);
}

TEST_F(ClaudeText, ACleanUpPastItsFourSecondsKeepsTheInputAndLogsTheNetworkError) {
  world.server.answer(claude_text_answer("too late"));
  world.server.hold();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(clean_up_dictation(words(6), Style::natural, std::nullopt, {}), words(6));
  world.server.release();
  // The limit runs on the HTTP library's own clock, which may tick a few parts per million apart
  // from steady_clock (3.9999 s was seen): not much before 4 s is what tells a 4 s limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s - 20ms);
  EXPECT_NE(log_text().find("flow: clean-up skipped: Network error: "), std::string::npos) << log_text();

  world.server.answer(http_answer(401, R"({"error":{"message":"invalid x-api-key"}})"));
  EXPECT_EQ(clean_up_dictation(words(6), Style::natural, std::nullopt, {}), words(6));
  EXPECT_NE(log_text().find("flow: clean-up skipped: Claude API 401 Unauthorized: invalid x-api-key\n"), std::string::npos);
}

// A whole delivery: the preference on, the application's style and the vocabulary in the request,
// the cleaned text pasted and kept in the history; a snippet mark the answer lost sends the
// prepared text instead.
TEST_F(ClaudeText, DeliveryPastesTheCleanedText) {
  auto events = std::make_shared<test::RecordingEmitter>();
  set_event_emitter(events);
  auto pill = std::make_shared<PillControl>(false, PillPorts{});
  register_pill_control(pill);
  auto flow = read_flow_state(world.env.local() / "Nubix" / "Flow-cleanup", now_millis());
  {
    std::lock_guard lock(flow->mutex);
    flow->data.prefs.cleanup = true;
    flow->data.prefs.defaultStyle = Style::natural;
    flow->data.words.words = {"Nubix"};
    flow->data.styles = {AppStyle{"thunderbird", "Thunderbird", Style::polished}};
  }
  std::vector<std::string> pasted;
  DeliveryPorts ports;
  ports.transcribe = [](std::span<const float>) {
    return std::optional<Transcript>(Transcript{"um so the the meeting is at three", {}});
  };
  ports.paste = [&](const std::string& text) {
    pasted.push_back(text);
    return PasteOutcome::pasted;
  };
  ports.keys_held = [](std::span<const uint32_t>) { return false; };

  world.server.answer(claude_text_answer("So the meeting is at three."));
  ASSERT_TRUE(deliver_dictation(*flow, FinishedRecording{std::vector<float>(16'000, 0.1f),
                                                         RunningApp{"thunderbird", "Thunderbird"}, 2.0, 0},
                                ports));
  const Json body = world.server.last_body();
  EXPECT_EQ(body["system"], cleanup_system_prompt(Style::polished, "Thunderbird", {"Nubix"}));
  EXPECT_EQ(body["messages"][0]["content"], "<dictation>\num so the the meeting is at three\n</dictation>");

  {
    std::lock_guard lock(flow->mutex);
    flow->data.prefs.cleanup = false;
  }
  const size_t sent = world.server.count();
  ASSERT_TRUE(deliver_dictation(*flow, FinishedRecording{std::vector<float>(16'000, 0.1f), std::nullopt, 2.0, 0}, ports));
  EXPECT_EQ(world.server.count(), sent) << "the preference is off";
  EXPECT_EQ(pasted, (std::vector<std::string>{"So the meeting is at three.", "um so the the meeting is at three"}));

  register_pill_control(nullptr);
  set_event_emitter(nullptr);
}

}  // namespace
