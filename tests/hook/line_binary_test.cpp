// The line the real nubix-hook sends to the main program, for the agents' different inputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "hook/text.h"
#include "tests/hook/hook_process.h"
#include "tests/hook/pipe_stand_in.h"
#include "tests/support/temp_env.h"

namespace {

using hook::Json;
using Env = std::map<std::string, std::optional<std::string>>;

class HookLine : public ::testing::Test {
 protected:
  // Runs the hook against a pipe stand-in and returns the one line the stand-in received.
  std::string line_for(const std::vector<std::string>& args, const std::string& input, const Env& env = {}) {
    test::PipeStandIn server;
    const auto run = test::run_hook({.args = args, .input = input, .env = env, .cwd = temp.root()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(server.wait_for(1));
    const auto got = server.received();
    return got.empty() ? std::string() : without_process_ids(got[0], run.pid);
  }

  // The line less the hook's own process id and its parent's (this test), which every line names;
  // the rest as it came.
  static std::string without_process_ids(std::string line, int hook_pid) {
    // Both numbers are part of the search text, so a wrong id fails the test just as a missing one
    // does.
    for (const std::string member : {"\"nubix_parent_pid\":" + std::to_string(getpid()),
                                     "\"nubix_pid\":" + std::to_string(hook_pid)}) {
      const auto at = line.find(member);
      EXPECT_NE(at, std::string::npos) << member << " in " << line;
      if (at == std::string::npos) continue;
      // One comma goes with the member: the one after it, or the one before when it stands last.
      // {"a":1,"nubix_pid":7} becomes {"a":1}, with the erasing started one byte earlier.
      const bool comma_after = line.compare(at + member.size(), 1, ",") == 0;
      line.erase(comma_after ? at : at - 1, member.size() + 1);
    }
    return line;
  }

  // The expected line: the object with the five terminal members (empty unless given) and the
  // current folder as "cwd" unless given.
  std::string expected(Json object) {
    // Defaults go in only where the case names no value, so a term_program of 7 survives. The
    // order of adding does not matter because members are written sorted by name.
    for (const char* key : {"term_program", "wt_session", "term_session_id", "vscode_pid", "session_pid"})
      if (!object.contains(key)) object[key] = "";
    // line_for() starts the hook in temp.root(), which is therefore the folder it falls back to.
    if (!object.contains("cwd")) object["cwd"] = temp.root().string();
    return hook::write_compact(object) + "\n";
  }

  test::TempEnv temp;
};

TEST_F(HookLine, ClaudeCodeEventIsWrittenSortedAndCompact) {
  const std::string input =
      R"({"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls -la","description":"list"},)"
      R"("transcript_path":"/x.jsonl","tool_response":{"a":1},"tool_output":"big","cwd":"/w","zeta":[1,2.5,null,true]})";
  // Written out in full, not through expected(), so that sorting and spacing are checked against a
  // literal and not against write_compact() itself. transcript_path, tool_response and tool_output
  // are dropped, while zeta stays with its value types.
  EXPECT_EQ(line_for({}, input),
            R"({"cwd":"/w","hook_event_name":"PreToolUse","session_id":"s1","session_pid":"","term_program":"",)"
            R"("term_session_id":"","tool_input":{"command":"ls -la","description":"list"},"tool_name":"Bash",)"
            R"("vscode_pid":"","wt_session":"","zeta":[1,2.5,null,true]})"
            "\n");
}

// Agents spell the same facts differently; the hook adds the common members and leaves the agents'
// own spellings in place beside them. Event names are brought to one form, preToolUse and
// BeforeTool both giving PreToolUse, while x passes unchanged. The event from the command line
// counts when the input has none or an empty one.
TEST_F(HookLine, FillingStepsPerAgentDialect) {
  struct Case {
    const char* name;
    // The --agent value ends up in bravik_agent, ahead of both the input's own member and the
    // Claude Desktop variable; a word without an option is the event name.
    std::vector<std::string> args;
    // Applied after the hook's variables are cleared, so of those a case sees just what it sets.
    // TERM_PROGRAM with the byte FF is not valid UTF-8 and comes out empty.
    Env env;
    // A session_id that is missing, empty or a number is filled from conversationId, sessionId,
    // conversation_id or the Gemini variable, whereas a tool_input of 5 or a null tool_name counts
    // as present and stays.
    std::string input;
    std::string line;  // expected object before the terminal members and the current folder are added
  };
  // The tool's input comes from toolArgs, toolInput, toolCall.args or the first entry of
  // toolCalls; the text [1] holds no object, so toolCall.args is used instead. PascalCase names
  // gain a twin: CommandLine "ls" adds command "ls", but Other gains none. The folder can come
  // from workspacePaths, where /ws is the first entry, or from workdir; a workspace_roots of [3]
  // holds no text, so the hook's own folder stands. The status error turns Stop into StopFailure,
  // failed does not.
  const Case cases[] = {
      {"codex toolCall with PascalCase args and conversation id",
       {"--agent", "codex"},
       {},
       R"({"hook_event_name":"preToolUse","toolCall":{"name":"shell","args":{"CommandLine":"ls","FilePath":"/a","Url":"u","Other":1}},)"
       R"("conversationId":"c9","workspacePaths":["/ws",""]})",
       R"({"bravik_agent":"codex","conversationId":"c9","cwd":"/ws","hook_event_name":"PreToolUse","session_id":"c9",)"
       R"("toolCall":{"args":{"CommandLine":"ls","FilePath":"/a","Other":1,"Url":"u"},"name":"shell"},)"
       R"("tool_input":{"CommandLine":"ls","FilePath":"/a","Other":1,"Url":"u","command":"ls","file_path":"/a","url":"u"},)"
       R"("tool_name":"shell","workspacePaths":["/ws",""]})"},
      {"gemini: event from the command line, toolArgs as JSON text, session from the environment",
       {"--agent", "gemini", "BeforeTool"},
       {{"GEMINI_SESSION_ID", "g-7"}},
       R"({"toolName":"read_file","toolArgs":"{\"path\":\"/r\"}","workspace_roots":[3]})",
       R"({"bravik_agent":"gemini","hook_event_name":"PreToolUse","session_id":"g-7","toolArgs":"{\"path\":\"/r\"}",)"
       R"("toolName":"read_file","tool_input":{"path":"/r"},"tool_name":"read_file","workspace_roots":[3]})"},
      {"toolArgs text that is not an object falls through to toolCall.args",
       {"--agent", "copilot", "postToolUse"},
       {},
       R"({"toolArgs":"[1]","toolCall":{"args":{"Pattern":"*.c"}},"tool":"grep","workdir":"/wd"})",
       R"({"bravik_agent":"copilot","cwd":"/wd","hook_event_name":"PostToolUse","toolArgs":"[1]",)"
       R"("toolCall":{"args":{"Pattern":"*.c"}},"tool":"grep","tool_input":{"Pattern":"*.c","pattern":"*.c"},"tool_name":"grep","workdir":"/wd"})"},
      {"copilot permissionRequest: toolName and toolInput make the tool",
       {"--agent", "copilot", "permissionRequest"},
       {},
       R"({"hookName":"permissionRequest","sessionId":"k1","timestamp":1797688221411,"cwd":"/p","toolName":"bash",)"
       R"("toolInput":{"command":"touch made"},"permissionSuggestions":[]})",
       R"({"bravik_agent":"copilot","cwd":"/p","hookName":"permissionRequest","hook_event_name":"PermissionRequest",)"
       R"("permissionSuggestions":[],"sessionId":"k1","session_id":"k1","timestamp":1797688221411,)"
       R"("toolInput":{"command":"touch made"},"toolName":"bash","tool_input":{"command":"touch made"},"tool_name":"bash"})"},
      {"copilot preToolUse: toolName and toolArgs",
       {"--agent", "copilot", "preToolUse"},
       {},
       R"({"sessionId":"k1","cwd":"/p","toolName":"bash","toolArgs":{"command":"touch made","description":"d"}})",
       R"({"bravik_agent":"copilot","cwd":"/p","hook_event_name":"PreToolUse","sessionId":"k1","session_id":"k1",)"
       R"("toolArgs":{"command":"touch made","description":"d"},"toolName":"bash",)"
       R"("tool_input":{"command":"touch made","description":"d"},"tool_name":"bash"})"},
      {"preToolUse naming its calls in toolCalls: the first is the tool, its args as an object or as JSON text",
       {"--agent", "copilot", "preToolUse"},
       {},
       R"({"cwd":"/p","toolCalls":[{"id":"t1","name":"bash","args":"{\"command\":\"ls\"}"},{"id":"t2","name":"view","args":{}}]})",
       R"({"bravik_agent":"copilot","cwd":"/p","hook_event_name":"PreToolUse",)"
       R"("toolCalls":[{"args":"{\"command\":\"ls\"}","id":"t1","name":"bash"},{"args":{},"id":"t2","name":"view"}],)"
       R"("tool_input":{"command":"ls"},"tool_name":"bash"})"},
      {"a toolCalls entry that is no object names nothing",
       {"--agent", "copilot", "preToolUse"},
       {},
       R"({"cwd":"/p","toolCalls":["bash"]})",
       R"({"bravik_agent":"copilot","cwd":"/p","hook_event_name":"PreToolUse","toolCalls":["bash"]})"},
      {"empty hook_event_name falls back; existing members of any type stay",
       {"Notification"},
       {},
       R"({"hook_event_name":"","tool_name":null,"tool_input":5,"session_id":"","sessionId":"abc","term_program":7})",
       R"({"hook_event_name":"Notification","session_id":"abc","sessionId":"abc","term_program":7,"tool_input":5,"tool_name":null})"},
      {"numeric session_id is replaced",
       {},
       {},
       R"({"hook_event_name":"stop","session_id":12,"conversation_id":"cv","status":"failed"})",
       R"({"conversation_id":"cv","hook_event_name":"Stop","session_id":"cv","status":"failed"})"},
      {"Stop with status error becomes StopFailure",
       {"--agent", "cursor"},
       {},
       R"({"hook_event_name":"stop","status":"error"})",
       R"({"bravik_agent":"cursor","hook_event_name":"StopFailure","status":"error"})"},
      {"terminal variables, Claude Desktop, Cursor from the askpass helper",
       {},
       {{"TERM_PROGRAM", "vscode"}, {"WT_SESSION", "wt"}, {"TERM_SESSION_ID", "ts"}, {"VSCODE_PID", "42"},
        {"CLAUDE_CODE_SSE_PORT", "1234"}, {"CLAUDE_CODE_ENTRYPOINT", "claude-desktop"},
        {"VSCODE_GIT_ASKPASS_NODE", "/opt/Cursor.AppImage/CURSOR Helper"}},
       R"({"hook_event_name":"SessionStart"})",
       R"({"bravik_agent":"claude-desktop","hook_event_name":"SessionStart","session_pid":"1234","term_editor":"cursor",)"
       R"("term_program":"vscode","term_session_id":"ts","vscode_pid":"42","wt_session":"wt"})"},
      {"an agent's own term_editor is kept; --agent wins over Claude Desktop",
       {"--agent", "amp"},
       {{"CURSOR_TRACE_ID", "t"}, {"CLAUDE_CODE_ENTRYPOINT", "claude-desktop"}},
       R"({"hook_event_name":"x","term_editor":null,"bravik_agent":"other"})",
       R"({"bravik_agent":"amp","hook_event_name":"x","term_editor":null})"},
      {"a helper that merely contains cursor is no Cursor; invalid UTF-8 variables count as unset",
       {},
       {{"VSCODE_GIT_ASKPASS_NODE", "/usr/bin/node-cursor"}, {"TERM_PROGRAM", "bad\xFF"}},
       R"({"hook_event_name":"UserPromptSubmit"})",
       R"({"hook_event_name":"UserPromptSubmit"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text is parsed and written again, so the order of its members is free.
    EXPECT_EQ(line_for(c.args, c.input, c.env), expected(Json::parse(c.line)));
  }
}

TEST_F(HookLine, ByteOrderMarkIsDropped) {
  // EF BB BF before the brace is the UTF-8 byte order mark; the JSON after it must come through as
  // if the mark were not there.
  EXPECT_EQ(line_for({}, "\xEF\xBB\xBF{\"hook_event_name\":\"Stop\",\"cwd\":\"/c\"}"),
            expected(Json::parse(R"({"hook_event_name":"Stop","cwd":"/c"})")));
}

TEST_F(HookLine, LongTextsAreCutOnCharacterBoundaries) {
  const std::string e(hook::kEllipsis);
  // The limit is 2000 bytes of text, not counting the ellipsis: 2001 is cut, exactly 2000 is not.
  // The list entry is 1999 bytes plus a two-byte é; a cut at 2000 would split that letter, so it
  // goes as a whole and 1999 remain. Texts deep inside the input are cut as well.
  Json input = {{"hook_event_name", "UserPromptSubmit"},
                {"prompt", std::string(2001, 'p')},
                {"exact", std::string(2000, 'x')},
                {"nested", {{"list", {std::string(1999, 'a') + "\xC3\xA9"}}}},
                {"cwd", "/c"}};
  Json want = input;
  want["prompt"] = std::string(2000, 'p') + e;
  want["nested"]["list"][0] = std::string(1999, 'a') + e;
  EXPECT_EQ(line_for({}, input.dump()), expected(want));
}

// After a PostToolUse of Write, Edit or MultiEdit, the edit texts have a larger allowance than the
// general 2000 bytes: 262,144 for one text and, as the MultiEdit case shows, 524,288 together.
// bravik_diff_truncated appears when one of them was cut.
TEST_F(HookLine, EditTextsShareTheirOwnBudget) {
  const std::string e(hook::kEllipsis);
  {
    SCOPED_TRACE("Write with 300,000 bytes of content");
    Json input = {{"hook_event_name", "PostToolUse"},
                  {"tool_name", "Write"},
                  {"cwd", "/c"},
                  {"tool_input", {{"file_path", std::string(2500, 'f')}, {"content", std::string(300000, 'c')}}}};
    Json want = input;
    // The path is no edit text and keeps the 2000-byte limit even here.
    want["tool_input"]["file_path"] = std::string(2000, 'f') + e;
    want["tool_input"]["content"] = std::string(262144, 'c') + e;
    want["bravik_diff_truncated"] = true;
    EXPECT_EQ(line_for({}, input.dump()), expected(want));
  }
  {
    SCOPED_TRACE("MultiEdit: three 200,000-byte old_string texts");
    Json edits = Json::array();
    for (int i = 0; i < 3; ++i) edits.push_back({{"new_string", ""}, {"old_string", std::string(200000, 'o')}});
    Json input = {{"hook_event_name", "PostToolUse"}, {"tool_name", "MultiEdit"}, {"cwd", "/c"},
                  {"tool_input", {{"edits", edits}}}, {"other", std::string(3000, 'z')}};
    Json want = input;
    // The first two texts use 400,000 of the 524,288 bytes, which leaves 124,288 for the third.
    // The empty new_string texts use none.
    want["tool_input"]["edits"][2]["old_string"] = std::string(124288, 'o') + e;
    want["other"] = std::string(2000, 'z') + e;
    want["bravik_diff_truncated"] = true;
    EXPECT_EQ(line_for({}, input.dump()), expected(want));
  }
  {
    SCOPED_TRACE("PreToolUse of Write follows the general rule");
    Json input = {{"hook_event_name", "PreToolUse"}, {"tool_name", "Write"}, {"cwd", "/c"},
                  {"tool_input", {{"content", std::string(3000, 'c')}}}};
    Json want = input;
    // Before the tool runs there is no larger allowance, and the cut sets no flag.
    want["tool_input"]["content"] = std::string(2000, 'c') + e;
    EXPECT_EQ(line_for({}, input.dump()), expected(want));
  }
  {
    SCOPED_TRACE("Edit within the budget is not flagged");
    Json input = {{"hook_event_name", "PostToolUse"}, {"tool_name", "Edit"}, {"cwd", "/c"},
                  {"tool_input", {{"old_string", std::string(5000, 'o')}, {"new_string", "n"}}}};
    // The general rule would cut 5000 bytes; here the input comes back whole and without the flag.
    EXPECT_EQ(line_for({}, input.dump()), expected(input));
  }
}

}  // namespace
