/*
 * Calls the hook's text, JSON, event-name and argument helpers directly, with no process or pipe,
 * and compares the results with fixed values. The cases sit mostly at edges: a byte limit inside a
 * character, broken UTF-8, nesting depth, options without a value. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "hook/event_names.h"
#include "hook/invocation.h"
#include "hook/text.h"

namespace hook {
namespace {

// The limit counts bytes of the kept text, and the ellipsis comes on top: 2,001 letters become
// 2,000 and an ellipsis, while exactly 2,000 stay as they are.
TEST(CutText, CutsOnCharacterBoundaryAndAppendsEllipsis) {
  const std::string e = std::string(kEllipsis);
  EXPECT_EQ(cut_text(std::string(2000, 'a'), 2000), std::string(2000, 'a'));
  EXPECT_EQ(cut_text(std::string(2001, 'a'), 2000), std::string(2000, 'a') + e);
  // "é" is two bytes: byte 2,000 falls inside it, so the cut goes before it.
  const std::string text = std::string(1999, 'a') + "\xC3\xA9" + "b";
  EXPECT_EQ(cut_text(text, 2000), std::string(1999, 'a') + e);
  // A four-byte character straddling the limit.
  EXPECT_EQ(cut_text("ab\xF0\x9F\x98\x80" "c", 4), "ab" + e);
  // With a limit of 0 any text is too long and only the ellipsis is left, but an empty text fits
  // and gets none.
  EXPECT_EQ(cut_text("abc", 0), e);
  EXPECT_EQ(cut_text("", 0), "");
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  // The literals are split because a hex escape takes in all hex digits that follow, and `b` is
  // one. EF BF BD is the replacement character U+FFFD.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  // Surrogates encoded in UTF-8 are invalid.
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_TRUE(is_valid_utf8("\xE2\x80\xA6 \xF0\x9F\x98\x80"));
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode(" \t allow\r\n"), "allow");
  EXPECT_EQ(trim_unicode("\xC2\xA0" "deny\xE3\x80\x80"), "deny");  // no-break space, ideographic space
  EXPECT_EQ(trim_unicode("a b"), "a b");
  EXPECT_EQ(trim_unicode(" \n "), "");
  // Seven bytes (1 + 2 + 4) hold three characters.
  EXPECT_EQ(count_scalars("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

TEST(ParseJson, RefusesDeepNestingButNotDeepTextInsideStrings) {
  // Depth 200 is refused and 100 accepted; the exact limit between them is not fixed here.
  EXPECT_FALSE(parse_json(std::string(200, '[') + std::string(200, ']')));
  EXPECT_TRUE(parse_json(std::string(100, '[') + std::string(100, ']')));
  // Brackets inside a string are text and add no depth.
  EXPECT_TRUE(parse_json("{\"a\":\"" + std::string(500, '[') + "\"}"));
  EXPECT_FALSE(parse_json("x"));
  EXPECT_FALSE(parse_json(""));
}

TEST(WriteCompact, SortsKeysByBytes) {
  Json j = Json::parse(R"({"b":1,"a":{"z":[1,2],"B":null},"_":"\u00e9"})");
  EXPECT_EQ(write_compact(j), "{\"_\":\"\xC3\xA9\",\"a\":{\"B\":null,\"z\":[1,2]},\"b\":1}");
}

TEST(NormalizeEventName, DialectTableAndPassThrough) {
  // Names match exactly: another case ("STOP") or a trailing space ("Stop ") is not found and
  // comes back unchanged. The target names need no rows of their own for the same reason.
  const std::pair<const char*, const char*> rows[] = {
      {"startup", "SessionStart"}, {"sessionStart", "SessionStart"}, {"session_start", "SessionStart"},
      {"exit", "SessionEnd"}, {"sessionEnd", "SessionEnd"}, {"session_end", "SessionEnd"},
      {"BeforeAgent", "UserPromptSubmit"}, {"userPromptSubmitted", "UserPromptSubmit"},
      {"beforeSubmitPrompt", "UserPromptSubmit"}, {"user_prompt_submit", "UserPromptSubmit"},
      {"PreInvocation", "UserPromptSubmit"}, {"BeforeTool", "PreToolUse"}, {"BeforeToolSelection", "PreToolUse"},
      {"preToolUse", "PreToolUse"}, {"pre_tool_use", "PreToolUse"}, {"AfterTool", "PostToolUse"},
      {"AfterModel", "PostToolUse"}, {"postToolUse", "PostToolUse"}, {"post_tool_use", "PostToolUse"},
      {"PostInvocation", "PostToolUse"}, {"postToolUseFailure", "PostToolUseFailure"},
      {"permissionRequest", "PermissionRequest"}, {"notification", "Notification"}, {"stop", "Stop"},
      {"agentStop", "Stop"}, {"AfterAgent", "Stop"}, {"subagentStart", "SubagentStart"},
      {"subagentStop", "SubagentStop"},
      // not in the table: unchanged
      {"", ""}, {"PermissionRequest", "PermissionRequest"}, {"permissionrequest", "permissionrequest"},
      {"PreCompact", "PreCompact"}, {"PostCompact", "PostCompact"}, {"StopFailure", "StopFailure"},
      {"Interrupt", "Interrupt"}, {"Stop ", "Stop "}, {"STOP", "STOP"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(normalize_event_name(in), out) << in;
}

TEST(ParseInvocation, OptionsTakeTheNextArgumentWhateverItIs) {
  struct Case {
    std::vector<std::string> args;
    std::string agent;
    std::optional<std::string> account;
    std::string fallback;
    bool status_line;
  };
  // In `--agent --conta Stop`, `--conta` is taken as the agent's name, so `Stop` is left as the
  // fallback. An empty or missing account value means no account, even after an earlier `me`. The
  // first non-empty plain argument becomes the fallback, and `--agent=codex` is such an argument.
  // `--statusline` leaves the fallback empty even when `Stop` came before it.
  const Case cases[] = {
      {{"--agent", "codex", "PreToolUse"}, "codex", std::nullopt, "PreToolUse", false},
      {{"--agent"}, "", std::nullopt, "", false},
      {{"--agent", "--conta", "Stop"}, "--conta", std::nullopt, "Stop", false},
      {{"--conta", "", "Stop"}, "", std::nullopt, "Stop", false},
      {{"--conta", "me", "--conta"}, "", std::nullopt, "", false},
      {{"--conta", "work acct", "", "Notification", "Stop"}, "", "work acct", "Notification", false},
      {{"--agent", "a", "--agent", "b"}, "b", std::nullopt, "", false},
      {{"--agent=codex"}, "", std::nullopt, "--agent=codex", false},
      {{"Stop", "--statusline"}, "", std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    const auto inv = parse_invocation(c.args);
    EXPECT_EQ(inv.agent, c.agent);
    EXPECT_EQ(inv.account, c.account);
    EXPECT_EQ(inv.event_fallback, c.fallback);
    EXPECT_EQ(inv.status_line, c.status_line);
  }
}

}  // namespace
}  // namespace hook
