// The generated plugins run in their real hosts' languages: the OpenCode module under node and the
// Hermes package under Python, each against a stand-in hook program at the installed hook path
// that records its arguments and standard input. What the stand-in records is what nubix-hook
// would have received.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "app/agents/agent_hooks.h"
#include "app/agents/claude_accounts.h"
#include "app/foundation/json.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Call {
  std::vector<std::string> args;
  std::string input;
  // Holds a discarded value when the input isn't valid JSON, so check is_object() before reading
  // keys.
  Json line;
};

class PluginRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path hook = hook_exe_path();
    // $$ is the shell's process id, so hooks running at the same time write separate files. The
    // arguments are stored first and the input is renamed from .part last; once an .input file is
    // visible, it is complete and its .args file exists.
    test::write_file(hook,
                     "#!/bin/sh\n"
                     "dir=\"$(dirname \"$0\")/calls\"\n"
                     "mkdir -p \"$dir\"\n"
                     "printf '%s\\n' \"$@\" > \"$dir/$$.args\"\n"
                     "cat > \"$dir/$$.part\"\n"
                     "mv \"$dir/$$.part\" \"$dir/$$.input\"\n");
    ::chmod(hook.c_str(), 0755);
    // Must match the directory the script derives from $0. The script creates it on its first
    // call, so it may not exist yet.
    calls_dir = hook.parent_path() / "calls";
  }

  // The preview's fingerprint has to be handed to the apply. A failed ASSERT returns from this
  // helper only; the test body carries on with the failure recorded.
  void install(std::string_view agent) {
    auto preview = preview_agent_hooks(agent, true);
    ASSERT_TRUE(preview) << preview.error();
    auto applied = apply_agent_hooks(agent, true, preview->fingerprint);
    ASSERT_TRUE(applied) << applied.error();
  }

  // Runs the command line; its exit status and output.
  std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, ""};
    char buf[1024];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The first value is the raw wait status, not the exit code: the driver's process.exit(3)
    // arrives as 768 on Linux (3 << 8). Zero still means a normal exit with code 0.
    return {pclose(p), out};
  }

  // The calls once `count` of them have finished (they run detached from the plugin's host).
  std::vector<Call> calls(size_t count) {
    // On timeout the calls found so far are returned, so a missing hook call shows up as a failed
    // size check and not as a hang.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<fs::path> inputs;
    while (std::chrono::steady_clock::now() < deadline) {
      // Every pass lists the directory afresh; without the clear, files from the previous pass
      // would be counted twice.
      inputs.clear();
      if (fs::exists(calls_dir))
        for (const auto& e : fs::directory_iterator(calls_dir))
          if (e.path().extension() == ".input") inputs.push_back(e.path());
      if (inputs.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    }
    std::vector<Call> out;
    for (const fs::path& input : inputs) {
      Call c;
      // The two files share the process id as their stem, for example 123.input and 123.args. The
      // path is copied because replace_extension changes it in place.
      std::istringstream args(test::read_file(fs::path(input).replace_extension(".args")));
      for (std::string a; std::getline(args, a);) c.args.push_back(a);
      c.input = test::read_file(input);
      // Passing false turns off parse exceptions, so malformed input is reported by the checks in
      // by_event_and_session instead of ending the test here.
      c.line = Json::parse(c.input, nullptr, false);
      out.push_back(std::move(c));
    }
    return out;
  }

  // Calls keyed by event name and session id.
  std::map<std::string, Call> by_event_and_session(const std::vector<Call>& list, std::string_view agent) {
    std::map<std::string, Call> out;
    for (const Call& c : list) {
      EXPECT_EQ(c.args, (std::vector<std::string>{"--agent", std::string(agent)}));
      EXPECT_TRUE(c.input.ends_with("}\n")) << c.input;
      // If the first newline is also the last character, the record is exactly one line.
      EXPECT_EQ(c.input.find('\n'), c.input.size() - 1) << "one line: " << c.input;
      // Checked on the raw text because a key lookup succeeds wherever the key stands in the
      // object.
      EXPECT_TRUE(c.input.starts_with("{\"hook_event_name\":")) << c.input;
      // value() throws on anything but an object. A skipped call leaves the map short, which the
      // callers' size check catches.
      if (!c.line.is_object()) continue;
      // Directory order is unspecified, hence keys such as "Stop ses_1" rather than positions. Two
      // calls with the same key collapse into one, which also makes the map too small.
      out[c.line.value("hook_event_name", "") + " " + c.line.value("session_id", "")] = c;
    }
    return out;
  }

  // Constructed before SetUp runs, so hook_exe_path() already resolves inside this test's own
  // directories.
  test::TempEnv env;
  fs::path calls_dir;
};

}  // namespace

// Covers both entry points of the module: the hooks object returned by NubixPlugin, run with
// /srv/proj, and default.setup, which registers tool callbacks and reads an event stream, run with
// /srv/other. The different directories show which entry point produced a record.
TEST_F(PluginRun, OpenCodePluginStartsTheHookForEachEvent) {
  install("opencode");
  const fs::path plugin = env.home() / ".config/opencode/plugins/nubix.js";
  const fs::path driver = env.root() / "drive.mjs";
  test::write_file(driver, R"JS(
import { pathToFileURL } from "node:url";
const mod = await import(pathToFileURL(process.argv[2]).href);
const fail = (why) => { console.log("FAIL " + why); process.exit(3); };
if (mod.default.id !== "nubix" || mod.default.server !== mod.NubixPlugin) fail("default export");

const hooks = await mod.NubixPlugin({ directory: "/srv/proj" });
await hooks.event({ event: { type: "session.created", properties: { info: { id: "ses_1" } } } });
await hooks.event({ event: { type: "message.updated", properties: { sessionID: "ses_1" } } });
await hooks.event({ event: { type: "session.idle", properties: { sessionID: "ses_1" } } });
await hooks["tool.execute.before"]({ sessionID: "ses_1", tool: "bash" }, { args: { command: "ls" } });
await hooks["tool.execute.after"]({ sessionID: "ses_1", tool: "bash" }, {});

const registered = {};
async function* stream() { yield { type: "session.error", sessionID: "ses_3", properties: {} }; }
mod.default.setup({
  directory: "/srv/other",
  tool: { on: (name, fn) => { registered[name] = fn; } },
  event: { subscribe: async () => stream() },
});
if (!registered["execute.before"] || !registered["execute.after"]) fail("tool hooks");
registered["execute.before"]({ sessionID: "ses_2", tool: "edit", input: { file: "a" } }, {});
console.log("ok");
)JS");
  // The flag lets node treat a .js file with import/export syntax as a module without a
  // package.json saying so.
  auto [status, out] = run("node --experimental-detect-module " + driver.string() + " " + plugin.string());
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("ok"), std::string::npos) << out;

  // Seven events go in and six records are expected: message.updated has no counterpart.
  auto got = by_event_and_session(calls(6), "opencode");
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got["SessionStart ses_1"].line, Json::parse(R"({"hook_event_name":"SessionStart","session_id":"ses_1","cwd":"/srv/proj"})"));
  EXPECT_EQ(got["Stop ses_1"].line, Json::parse(R"({"hook_event_name":"Stop","session_id":"ses_1","cwd":"/srv/proj"})"));
  EXPECT_EQ(got["PreToolUse ses_1"].line,
            Json::parse(R"({"hook_event_name":"PreToolUse","session_id":"ses_1","cwd":"/srv/proj","tool_name":"bash","tool_input":{"command":"ls"}})"));
  EXPECT_EQ(got["PostToolUse ses_1"].line,
            Json::parse(R"({"hook_event_name":"PostToolUse","session_id":"ses_1","cwd":"/srv/proj","tool_name":"bash"})"));
  // Here the tool input comes from the first argument's input field, while the ses_1 call carried
  // it in the second argument's args.
  EXPECT_EQ(got["PreToolUse ses_2"].line,
            Json::parse(R"({"hook_event_name":"PreToolUse","session_id":"ses_2","cwd":"/srv/other","tool_name":"edit","tool_input":{"file":"a"}})"));
  EXPECT_EQ(got["StopFailure ses_3"].line,
            Json::parse(R"({"hook_event_name":"StopFailure","session_id":"ses_3","cwd":"/srv/other"})"));
}

TEST_F(PluginRun, HermesPluginStartsTheHookForEachEvent) {
  install("hermes");
  const fs::path plugin = env.home() / ".hermes/plugins/nubix/__init__.py";
  const fs::path driver = env.root() / "drive.py";
  // The driver joins the remaining threads, up to 10 seconds each, because daemon threads would be
  // cut off when the interpreter exits.
  test::write_file(driver, R"PY(
import importlib.util, json, sys, threading
spec = importlib.util.spec_from_file_location("nubix", sys.argv[1])
mod = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mod)

class Ctx:
    def __init__(self):
        self.hooks = []
    def register_hook(self, name, fn):
        self.hooks.append((name, fn))

ctx = Ctx()
mod.register(ctx)
print(json.dumps([name for name, _ in ctx.hooks]))
h = dict(ctx.hooks)
h["on_session_start"](session_id="s1", platform="", model="m")
h["pre_tool_call"](tool_name="terminal", args={"command": "ls"}, task_id="t")
h["post_tool_call"](tool_name="terminal", session_id="s2", result="x")
h["post_llm_call"](assistant_response="done", user_message="hi")
h["on_session_end"](session_id="s1", interrupted=False)
h["on_session_end"](session_id="s9", interrupted=True)
h["pre_approval_request"](session_key="k1", command="rm x")
for t in threading.enumerate():
    if t is not threading.current_thread():
        t.join(10)
)PY");
  auto [status, out] = run("/usr/bin/python3 " + driver.string() + " " + plugin.string());
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"(["on_session_start", "on_session_end", "post_llm_call", "pre_tool_call", "post_tool_call", "pre_approval_request"])"),
            std::string::npos)
      << out;

  // Seven handler calls give six records; the uninterrupted on_session_end for s1 has none of its
  // own.
  auto got = by_event_and_session(calls(6), "hermes");
  ASSERT_EQ(got.size(), 6u);
  // The empty platform passed by the driver is expected to come out as "cli".
  EXPECT_EQ(got["SessionStart s1"].line, Json::parse(R"({"hook_event_name":"SessionStart","session_id":"s1","platform":"cli"})"));
  // The driver passes no session_id here, so s1 has to come from the earlier on_session_start.
  EXPECT_EQ(got["PreToolUse s1"].line,
            Json::parse(R"({"hook_event_name":"PreToolUse","session_id":"s1","tool_name":"terminal","tool_input":{"command":"ls"}})"));
  EXPECT_EQ(got["PostToolUse s2"].line, Json::parse(R"({"hook_event_name":"PostToolUse","session_id":"s2","tool_name":"terminal"})"));
  // post_llm_call has no session_id either. It still resolves to s1 although the tool call just
  // before it named s2.
  EXPECT_EQ(got["Stop s1"].line,
            Json::parse(R"({"hook_event_name":"Stop","session_id":"s1","last_assistant_message":"done"})"));
  EXPECT_EQ(got["StopFailure s9"].line, Json::parse(R"({"hook_event_name":"StopFailure","session_id":"s9"})"));
  // An approval request is reported as a tool use, with session_key as the session id and an empty
  // description because the driver gives none.
  EXPECT_EQ(got["PreToolUse k1"].line,
            Json::parse(R"({"hook_event_name":"PreToolUse","session_id":"k1","tool_name":"⏳ Approval pending in Hermes","tool_input":{"command":"rm x","description":""}})"));
}
