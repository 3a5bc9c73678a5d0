// nubix-hook --statusline, run from a private copy of the program so that its
// statusline-previous.json is the test's own.
#include <gtest/gtest.h>

#include "hook/text.h"
#include "tests/hook/hook_process.h"
#include "tests/hook/pipe_stand_in.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using hook::Json;

class StatusLine : public ::testing::Test {
 protected:
  // `temp` is already built when this body runs, although it is declared last, so `bin()` can be
  // used here.
  StatusLine() {
    std::filesystem::create_directories(bin());
    std::filesystem::copy_file(test::hook_binary(), program());
  }
  std::filesystem::path bin() const { return temp.local() / "Nubix" / "bin"; }
  std::filesystem::path program() const { return bin() / "nubix-hook"; }
  void save_previous(const Json& previous) { test::write_file(bin() / "statusline-previous.json", previous.dump(2)); }
  test::HookRun run(const std::string& input, std::map<std::string, std::optional<std::string>> env = {}) {
    return test::run_hook({.args = {"--statusline"}, .input = input, .env = env, .program = program()});
  }

  test::TempEnv temp;
};

// The keys are not in sorted order and `model` is an extra, so the tests can tell the echoed text
// from the rebuilt event.
const std::string kInput =
    R"({"session_id":"s-1","model":{"display_name":"Opus"},"rate_limits":{"five_hour":{"used_percentage":42,"resets_at":"2026-12-16T10:00:00Z"}}})";

TEST_F(StatusLine, EchoesThroughThePreviousCommandAndForwardsTheRateLimits) {
  test::PipeStandIn pipe;
  save_previous({{"type", "command"}, {"command", "cat"}, {"padding", 0}});
  const auto r = run("\xEF\xBB\xBF" + kInput);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kInput);  // byte for byte, without the byte-order mark, no line feed added
  ASSERT_TRUE(pipe.wait_for(1));
  // The event keeps only the rate limits and the session id, adds its own name, sorts the keys at
  // both levels and ends with a line feed.
  EXPECT_EQ(pipe.received()[0],
            R"({"hook_event_name":"StatusLine","rate_limits":{"five_hour":{"resets_at":"2026-12-16T10:00:00Z","used_percentage":42}},"session_id":"s-1"})"
            "\n");
}

TEST_F(StatusLine, OutputRules) {
  struct Case {
    const char* name;
    std::string command;
    std::string out;
  };
  // The second command makes 100,000 bytes, of which the first 65,536 are printed. In each case
  // the hook itself exits with 0, even after the command's `exit 3`.
  const Case cases[] = {
      {"failing command still prints", "printf 'left|'; exit 3", "left|"},
      {"long output is cut at 65,536 bytes", "head -c 100000 /dev/zero | tr '\\0' a", std::string(65536, 'a')},
      {"blank command", "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_previous({{"command", c.command}});
    const auto r = run(kInput);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(StatusLine, CommandRunningPastTenSecondsIsEndedAndPrintsNothing) {
  // "early" is written before the sleep begins, so an empty result shows that output already
  // collected is dropped at the time limit.
  save_previous({{"command", "printf early; sleep 60"}});
  const auto r = run(kInput);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_GE(r.elapsed, 10s);
  // Well below the command's 60 seconds: the hook did not wait for it to finish.
  EXPECT_LT(r.elapsed, 20s);
}

TEST_F(StatusLine, WithoutAPreviousCommandOnlyTheEventIsSent) {
  test::PipeStandIn pipe;
  const auto r = run(R"({"rate_limits":{}})");
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(pipe.wait_for(1));
  // An empty `rate_limits` object still counts as rate limits and is sent; a missing session id
  // becomes null.
  EXPECT_EQ(pipe.received()[0], "{\"hook_event_name\":\"StatusLine\",\"rate_limits\":{},\"session_id\":null}\n");
  // No rate limits: nothing is sent, but the previous command still runs.
  save_previous({{"command", "cat"}});
  EXPECT_EQ(run(R"({"rate_limits":null})").out, R"({"rate_limits":null})");
  // The count includes the connection from the first run, so one more would make it 2. The short
  // wait is the time given for an unwanted connection to show up.
  EXPECT_FALSE(pipe.wait_for(2, 300ms));
  // Not JSON in the saved file.
  test::write_file(bin() / "statusline-previous.json", "{not json");
  EXPECT_EQ(run(kInput).out, "");
}

TEST_F(StatusLine, GitBashPathVariableComesFirst) {
  const auto fake = temp.root() / "fake-bash";
  // The fake shell prints its first two arguments, which shows that the saved command arrives
  // whole as the single argument after `-c`.
  test::write_file(fake, "#!/bin/sh\nprintf 'fake:%s|%s' \"$1\" \"$2\"\n");
  // The script must be executable to be started as a program.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  save_previous({{"command", "echo hi"}});
  EXPECT_EQ(run(kInput, {{"CLAUDE_CODE_GIT_BASH_PATH", fake.string()}}).out, "fake:-c|echo hi");
  // A variable naming no file: the PATH search takes over.
  EXPECT_EQ(run(kInput, {{"CLAUDE_CODE_GIT_BASH_PATH", (temp.root() / "missing").string()}}).out, "hi\n");
  // No bash anywhere: nothing is printed.
  EXPECT_EQ(run(kInput, {{"PATH", temp.root().string()}}).out, "");
}

}  // namespace
