/*
 * Checks how one reply from the main program is turned into the text an agent reads, by calling
 * the conversion functions directly, with no process or socket. Two tests cover
 * claude_permission_answer, which needs the tool input to judge question answers; the third covers
 * agent_answer, which picks the format by agent and event. Results are compared as exact text, and
 * std::nullopt means that nothing is to be printed.
 */
#include <gtest/gtest.h>

#include "hook/answers.h"

namespace hook {
namespace {

const Json kSingle = Json::parse(R"({"questions":[{"question":"Which db?","options":[{"label":"Postgres"},{"label":"SQLite"}]}]})");
// Only "A" and "B" are usable labels here: "bare" is not an object and the last label is not text.
// The list mixes them to show that such options are passed over and do not spoil the question.
const Json kMulti = Json::parse(
    R"({"questions":[{"question":"Pick","multiSelect":true,"options":[{"label":"A"},{"label":"B"},"bare",{"label":3}]}]})");
const Json kTwo = Json::parse(R"({"questions":[{"question":"Q1"},{"question":"Q2"}]})");

// Builds the expected output from a copy of the input. Assigning "answers" replaces a member of
// that name, so the old content does not survive.
std::string allow_with(const Json& input, const Json& answers) {
  Json updated = input;
  updated["answers"] = answers;
  return R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":)" + write_compact(updated) +
         R"(},"hookEventName":"PermissionRequest"}})";
}

TEST(ClaudePermissionAnswer, QuestionAnswersAreCheckedAgainstTheQuestions) {
  struct Case {
    const char* name;
    const Json* input;
    std::string answers;  // the "answers" object
    bool accepted;
  };
  const std::string long_text(4001, 'x');
  // A single choice takes one text that is not blank, of at most 4,000 characters. A multiple
  // choice takes an array with no label repeated and at most one text that is not a label.
  // ["bare","x"] fails because both count as free text, and [1,null] because no text remains. Each
  // question needs its answer under its exact wording.
  const Case cases[] = {
      {"label", &kSingle, R"({"Which db?":"Postgres"})", true},
      {"free text", &kSingle, R"({"Which db?":"MySQL please"})", true},
      {"only spaces", &kSingle, R"({"Which db?":"   "})", false},
      {"4,000 characters", &kSingle, R"({"Which db?":")" + std::string(4000, 'x') + "\"}", true},
      {"4,001 characters", &kSingle, R"({"Which db?":")" + long_text + "\"}", false},
      {"4,000 multi-byte characters", &kSingle, R"({"Which db?":")" + [] {
         // 4,000 two-byte characters make 8,000 bytes and are still accepted, so the limit counts
         // characters, not bytes.
         std::string s;
         for (int i = 0; i < 4000; ++i) s += "\xC3\xA9";
         return s;
       }() + "\"}", true},
      {"array for single choice", &kSingle, R"({"Which db?":["Postgres"]})", false},
      {"wrong key", &kSingle, R"({"Which?":"Postgres"})", false},
      {"number", &kSingle, R"({"Which db?":1})", false},
      {"multi: two labels and one free text", &kMulti, R"({"Pick":["A","B","mine"]})", true},
      {"multi: same label twice", &kMulti, R"({"Pick":["A","A"]})", false},
      {"multi: two free texts", &kMulti, R"({"Pick":["A","x","y"]})", false},
      {"multi: empty", &kMulti, R"({"Pick":[]})", false},
      {"multi: only non-texts", &kMulti, R"({"Pick":[1,null]})", false},
      {"multi: non-texts ignored", &kMulti, R"({"Pick":["B",7]})", true},
      {"multi: non-object option is no label", &kMulti, R"({"Pick":["bare","x"]})", false},
      {"multi: text answer", &kMulti, R"({"Pick":"A"})", false},
      {"two questions, one answer", &kTwo, R"({"Q1":"a"})", false},
      {"two questions, two answers", &kTwo, R"({"Q1":"a","Q2":"b"})", true},
  };
  for (const auto& c : cases) {
    const std::string reply = R"({"answers":)" + c.answers + "}";
    const auto got = claude_permission_answer(reply, *c.input);
    // The expected text holds the answers as they were sent: for ["B",7] the 7 is ignored by the
    // check but still passed on.
    if (c.accepted)
      EXPECT_EQ(got, allow_with(*c.input, Json::parse(c.answers))) << c.name;
    else
      EXPECT_EQ(got, std::nullopt) << c.name;
  }
}

TEST(ClaudePermissionAnswer, RepliesThatAreNotUsable) {
  EXPECT_EQ(claude_permission_answer("allow", std::nullopt), std::string(kClaudeAllow));
  EXPECT_EQ(claude_permission_answer(" always ", std::nullopt), std::string(kClaudeAllow));
  EXPECT_EQ(claude_permission_answer("deny", std::nullopt), std::string(kClaudeDeny));
  EXPECT_EQ(claude_permission_answer("Allow", std::nullopt), std::nullopt);
  // Without the tool input there are no questions to check against, so even well-formed answers
  // are refused. The next lines refuse an array, an object with a missing brace, and an empty list
  // of questions.
  EXPECT_EQ(claude_permission_answer(R"({"answers":{"Which db?":"Postgres"}})", std::nullopt), std::nullopt);
  EXPECT_EQ(claude_permission_answer(R"({"answers":["Postgres"]})", kSingle), std::nullopt);
  EXPECT_EQ(claude_permission_answer(R"({"answers":{"Which db?":"Postgres"})", kSingle), std::nullopt);
  EXPECT_EQ(claude_permission_answer(R"({"answers":{}})", Json::parse(R"({"questions":[]})")), std::nullopt);
  // "answers" the input already had are replaced.
  Json input = kSingle;
  // The expected text is built from the input without this member, so "old" must be gone and not
  // merged with the new answer.
  input["answers"] = {{"old", "x"}};
  EXPECT_EQ(claude_permission_answer(R"( {"answers":{"Which db?":"SQLite"}})", input),
            allow_with(kSingle, Json::parse(R"({"Which db?":"SQLite"})")));
}

TEST(AgentAnswer, DefaultsAndConversionsPerAgent) {
  struct Case {
    const char* agent;
    const char* event;
    // An empty optional as reply means that no answer came. As the expected value it means
    // printing nothing, which is not the same as printing the neutral "{}".
    std::optional<std::string> reply;
    std::optional<std::string_view> expected;
  };
  // The empty agent name gives Claude's format. Case matters in part: "AntiGravity" gets the
  // PreToolUse answer like "antigravity", but for Stop only the lower-case name gets the neutral
  // one. An agent not known here, such as "cursor", gets nothing.
  const Case cases[] = {
      {"", "PermissionRequest", "allow", kClaudeAllow},
      {"", "PermissionRequest", std::nullopt, std::nullopt},
      {"codex", "PermissionRequest", "deny", kClaudeDeny},
      // Copilot's permissionRequest hook reads "behavior"; with nothing printed its own prompt runs.
      {"copilot", "PermissionRequest", "allow", R"({"behavior":"allow"})"},
      {"copilot", "PermissionRequest", "always", R"({"behavior":"allow"})"},
      {"copilot", "PermissionRequest", " deny\r\n", R"({"behavior":"deny","message":"Denied from Nubix"})"},
      {"copilot", "PermissionRequest", "maybe", std::nullopt},
      {"copilot", "PermissionRequest", R"({"answers":{}})", std::nullopt},
      {"copilot", "PermissionRequest", std::nullopt, std::nullopt},
      {"copilot", "PreToolUse", "allow", "{}"},
      {"muse", "PermissionRequest", "deny", R"({"permissionDecision":"deny"})"},
      {"muse", "PermissionRequest", "allow", kDecisionAllow},
      {"muse", "PermissionRequest", "maybe", std::nullopt},
      {"gemini", "PermissionRequest", "allow", std::nullopt},
      {"gemini", "Stop", std::nullopt, kNeutral},
      {"muse", "PreToolUse", "allow", kNeutral},
      {"copilot", "SessionStart", std::nullopt, kNeutral},
      {"antigravity", "PreToolUse", std::nullopt, kAntigravityPreTool},
      {"AntiGravity", "PreToolUse", std::nullopt, kAntigravityPreTool},
      {"AntiGravity", "Stop", std::nullopt, std::nullopt},
      {"antigravity", "Stop", std::nullopt, kNeutral},
      {"Gemini", "Stop", std::nullopt, std::nullopt},
      {"", "Stop", std::nullopt, std::nullopt},
      {"cursor", "PreToolUse", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = agent_answer(c.agent, c.event, c.reply, std::nullopt);
    // The view is copied into a string so that both sides of the comparison have the same optional
    // type.
    const std::optional<std::string> want = c.expected ? std::optional<std::string>(std::string(*c.expected)) : std::nullopt;
    EXPECT_EQ(got, want) << c.agent << " " << c.event;
  }
  // codex never receives question answers.
  EXPECT_EQ(agent_answer("codex", "PermissionRequest", R"({"answers":{"Which db?":"Postgres"}})", kSingle), std::nullopt);
}

}  // namespace
}  // namespace hook
