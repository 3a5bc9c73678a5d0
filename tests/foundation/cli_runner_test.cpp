/*
 * Runs small generated shell scripts through run_cli and checks the outputs, error texts, log
 * lines, processes and temporary files that result. The fixture points TMPDIR at an empty private
 * folder before each test, so whatever is found there afterwards was left by a run. Scripts that
 * start background processes write the process ids to a file, which the test reads once run_cli
 * has returned.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/foundation/cli_runner.h"
#include "app/foundation/paths.h"
#include "tests/support/proc.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// A private temporary folder (TMPDIR) and a folder of small shell-script tools.
class CliRunner : public ::testing::Test {
 protected:
  CliRunner() {
    // The folder has to exist first: is_empty() throws on a missing path, and output cannot be
    // captured without it.
    fs::create_directories(tmp());
    env_.set("TMPDIR", tmp().string());
  }
  fs::path tmp() const { return env_.root() / "tmp"; }
  // Tools are written beside the temporary folder, not in it, so they do not count as leftovers.
  // The permissions add the execute bit that starting the script needs.
  fs::path tool(const std::string& name, const std::string& body) {
    const fs::path p = env_.root() / "tools" / name;
    test::write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  platform::Command command(const fs::path& p) { return {.program = p.string()}; }
  bool capture_left() const { return !fs::is_empty(tmp()); }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }
  test::TempEnv env_;
};

// Polls up to 200 times, 10 ms apart, so about two seconds. The closing line feed shows that the
// number was written whole; 0 means none came.
pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    const std::string text = test::read_file(file);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST_F(CliRunner, ReturnsStandardOutputExactlyAndCleansUp) {
  auto out = run_cli(command(tool("ok", "printf 'line one\\nline two\\n'\n")), 30);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "line one\nline two\n");
  EXPECT_FALSE(capture_left());
}

TEST_F(CliRunner, ExitCodesAndStandardErrorAreReported) {
  // The error and logged texts leave out the tool's path, which is known only once the script is
  // written; the loop puts it in front. An empty logged text skips the log check.
  struct Case {
    std::string body;
    std::optional<std::string> ok;  // the output, or nullopt for the error below
    std::string error;
    std::string logged;
  } cases[] = {
      {"echo x >&2\necho y\nexit 3\n", std::nullopt, " exited with exit code: 3; stderr: x; stdout: y", " stderr: x"},
      {"echo '  warn  ' >&2\necho fine\n", "fine\n", "", " stderr: warn\n"},
      {"printf 'a\\377b'\n", "a\xEF\xBF\xBD" "b", "", ""},        // invalid UTF-8 is replaced, not refused
      {"cat\n", "", "", ""},                                      // standard input is the null device
      {"kill -9 $$\n", std::nullopt, " exited with signal: 9; stderr: ; stdout: ", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new name for each case keeps the log search from matching a line of an earlier case.
    const fs::path p = tool("t" + std::to_string(n++), c.body);
    auto r = run_cli(command(p), 30);
    if (c.ok) {
      ASSERT_TRUE(r) << c.body << r.error();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), p.string() + c.error);
    }
    if (!c.logged.empty()) {
      EXPECT_NE(log().find("cli: " + p.string() + c.logged), std::string::npos) << log();
    }
  }
  EXPECT_FALSE(capture_left());
}

TEST_F(CliRunner, AChildLeftRunningEndsWithTheTool) {
  const fs::path pidfile = env_.root() / "child.pid";
  // The sleep would outlive the tool by a minute. The script itself ends at once and succeeds, so
  // the child has to be ended on the normal path too, not just after a time-out.
  auto r = run_cli(command(tool("bg", "sleep 60 &\necho $! > '" + pidfile.string() + "'\necho started\n")), 30);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "started\n");
  const pid_t child = read_pid(pidfile);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(test::process_ended(child));
}

TEST_F(CliRunner, ATimeOutEndsTheToolItsChildAndGrandchild) {
  const fs::path pids = env_.root() / "pids";
  // The tool starts a child shell, which starts a grandchild; all three would sleep for a minute.
  const fs::path p = tool("hang", "echo 'about to hang' >&2\n"
                                  "sh -c 'sleep 60 & echo $! >> \"" + pids.string() + "\"; echo $$ >> \"" + pids.string() +
                                      "\"; wait' &\n"
                                  "sleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  // Long enough for the script to start and write on a loaded machine.
  auto r = run_cli(command(p), 5);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The captured text keeps its line feed here, whereas the exit code message above shows it
  // trimmed.
  EXPECT_EQ(r.error(), p.string() + " timed out after 5 s; stderr: about to hang\n");
  // Far less than the 60 seconds of the sleeps, so passing means that the limit ended the tool.
  EXPECT_LT(took, std::chrono::seconds(15));
  std::ifstream in(pids);
  std::vector<pid_t> started;
  for (pid_t pid; in >> pid;) started.push_back(pid);
  // The ids of the child and the grandchild; the tool does not write its own.
  ASSERT_EQ(started.size(), 2u);
  for (pid_t pid : started) EXPECT_TRUE(test::process_ended(pid)) << pid;
  EXPECT_FALSE(capture_left());
}

TEST_F(CliRunner, AMissingProgramCannotStartAndLeavesNothing) {
  auto r = run_cli(command(env_.root() / "no-such-tool"), 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not start " + (env_.root() / "no-such-tool").string() + ": No such file or directory");
  EXPECT_FALSE(capture_left());
}

TEST_F(CliRunner, CaptureFailsCleanlyWithoutATemporaryFolder) {
  // Replaces the fixture's folder with a path that was never created. The tool itself would run,
  // so the error comes from the capture.
  env_.set("TMPDIR", (env_.root() / "missing").string());
  auto r = run_cli(command(tool("ok", "echo hi\n")), 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not capture the command output: No such file or directory");
}

TEST_F(CliRunner, CallsOnSeveralThreadsKeepTheirOutputsApart) {
  // The pause makes the four runs overlap.
  const fs::path p = tool("echoarg", "sleep 0.2\necho \"$1\"\n");
  // Sized beforehand, so each thread writes its own element and the vector never grows while they
  // run.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      platform::Command c = command(p);
      // One argument with a space in it: "$1" prints it whole only if it was not split on the way.
      c.args = {"run " + std::to_string(i)};
      auto r = run_cli(c, 30);
      got[i] = r ? *r : r.error();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], "run " + std::to_string(i) + "\n");
  EXPECT_FALSE(capture_left());
}

}  // namespace
