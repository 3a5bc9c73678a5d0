/*
 * Checks the Codex plan-usage reader by running it against a shell script installed as codex in a
 * private environment. A test installs the script with a mode, starts a reading and compares the
 * returned JSON with what that mode prints. The script also leaves its arguments, PATH, input or
 * process ids in its own folder, where the tests look them up. The mode must be on disk before a
 * reading starts, since the script loads it as it begins.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/agents/codex_usage.h"
#include "tests/support/proc.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// A stand-in for the Codex tool: records its arguments, PATH and standard input, and answers as
// the mode file says.
const char* kFakeCodex = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$@" > "$dir/args"
echo "$PATH" > "$dir/path"
mode=$(cat "$dir/mode")
case "$mode" in
  exit) exit 0 ;;
  hang)
    sh -c 'sleep 60 & echo $! >> "$1/pids"; echo $$ >> "$1/pids"; wait' sh "$dir" &
    echo $$ >> "$dir/pids"
    sleep 60 ;;
esac
head -c 155 > "$dir/stdin"
case "$mode" in
  answer)
    echo '{"id":1,"result":{"userAgent":"fake"}}'
    echo '{"method":"account/updated","params":{}}'
    echo 'not json at all'
    echo '{"id":"2","result":{"rateLimits":"string id"}}'
    echo '{"id":2.0,"result":{"rateLimits":"float id"}}'
    echo '{"id":2,"result":{"rateLimits":{"planType":"plus","primary":{"usedPercent":42}},"rateLimitResetCredits":{"availableCount":1},"other":true}}' ;;
  error) echo '{"id":2,"error":{"code":-32600,"message":"no"}}' ;;
  empty) echo '{"id":2,"result":{}}' ;;
  held) while [ ! -e "$dir/release" ]; do sleep 0.02; done; echo '{"id":2,"result":{"rateLimits":1}}' ;;
  longline) head -c 300000 /dev/zero | tr '\0' 'x'; echo; echo '{"id":2,"result":{"rateLimits":1}}' ;;
esac
cat >> "$dir/stdin"
)";

class CodexUsage : public ::testing::Test {
 protected:
  // The first folder holds no codex until a test installs one; /usr/bin and /bin stay because the
  // script needs cat, head and sleep.
  CodexUsage() { env_.set("PATH", (bin() / "first").string() + ":/usr/bin:/bin"); }
  fs::path bin() const { return env_.root() / "bin"; }
  // Installs the fake at `dir` in the given mode; returns its folder.
  fs::path install(const fs::path& dir, const std::string& mode) {
    test::write_file(dir / "codex", kFakeCodex);
    fs::permissions(dir / "codex", fs::perms::owner_all);
    test::write_file(dir / "mode", mode);
    return dir;
  }
  test::TempEnv env_;
};

TEST(CodexRequest, IsTheThreeExactLines) {
  // The script takes 155 bytes before it answers: a shorter request would leave it waiting for
  // input, a longer one would be answered before its end.
  EXPECT_EQ(kCodexRequest.size(), 155u);
  EXPECT_EQ(std::count(kCodexRequest.begin(), kCodexRequest.end(), '\n'), 3);
}

TEST_F(CodexUsage, SendsThreeLinesAndTakesTheIdTwoResult) {
  const fs::path dir = install(bin() / "first", "answer");
  auto usage = read_codex_plan_usage(false);
  ASSERT_TRUE(usage);
  // Replies with the ids "2" and 2.0 come first, so only the integer 2 may match; the "other"
  // member is dropped.
  EXPECT_EQ(usage->dump(),
            R"({"rateLimits":{"planType":"plus","primary":{"usedPercent":42}},"rateLimitResetCredits":{"availableCount":1}})");
  EXPECT_EQ(test::read_file(dir / "args"), "app-server\n");
  EXPECT_EQ(test::read_file(dir / "stdin"), std::string(kCodexRequest));  // exactly 155 bytes, nothing after
  // The folder shows twice: the reader puts it in front, and the fixture's PATH already began with
  // it.
  EXPECT_EQ(test::read_file(dir / "path"), dir.string() + ":" + dir.string() + ":/usr/bin:/bin\n");
}

// In longline mode a valid reply follows 300000 x's, so null shows that the reading ends at the
// oversized line instead of skipping it.
TEST_F(CodexUsage, RepliesWithoutAnObjectResultOrWithTooLongALineGiveNull) {
  struct Case {
    std::string mode;
    Json reply;
  } cases[] = {
      {"error", nullptr},
      {"empty", Json::parse(R"({"rateLimits":null,"rateLimitResetCredits":null})")},
      {"longline", nullptr},
  };
  for (const Case& c : cases) {
    install(bin() / "first", c.mode);
    EXPECT_EQ(codex_plan_usage(false), c.reply) << c.mode;
  }
}

TEST_F(CodexUsage, AToolThatExitsAtOnceGivesNullWithoutWaiting) {
  install(bin() / "first", "exit");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(codex_plan_usage(false), nullptr);
  // Five seconds is well under the fifteen-second limit, so the tool's exit ended the reading, not
  // the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(CodexUsage, PausedOrMissingStartsNothing) {
  const fs::path dir = install(bin() / "first", "answer");
  EXPECT_EQ(codex_plan_usage(true), nullptr);
  // This is the first file the script writes, so its absence means the script never ran.
  EXPECT_FALSE(fs::exists(dir / "args"));
  fs::remove(dir / "codex");
  EXPECT_EQ(codex_plan_usage(false), nullptr);
}

TEST_F(CodexUsage, FindsAUserInstallOffThePathAndPutsItsFolderFirst) {
  const fs::path dir = install(env_.home() / ".npm-global/bin", "answer");
  const auto candidates = codex_candidates();
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front(), dir / "codex");
  // The test installs nothing at this path: a candidate need not exist.
  EXPECT_EQ(candidates.back(), env_.home() / ".local/bin/codex");
  ASSERT_TRUE(read_codex_plan_usage(false));
  EXPECT_EQ(test::read_file(dir / "path"), dir.string() + ":" + (bin() / "first").string() + ":/usr/bin:/bin\n");
}

TEST_F(CodexUsage, ASecondReadingWhileOneRunsGetsNullAtOnce) {
  // The first reading's tool answers only once the test lets it: the second one runs meanwhile.
  const fs::path dir = install(bin() / "first", "held");
  // The async policy forces a separate thread; a deferred call would not begin until get(), and
  // args would never appear.
  auto first = std::async(std::launch::async, [] { return codex_plan_usage(false); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "args"); })) << "the first reading never started its tool";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(codex_plan_usage(false), nullptr);
  // Well before the first reading's own fifteen-second limit: it did not wait for that one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Has to precede get(), because the script loops until this file exists.
  test::write_file(dir / "release", "");
  EXPECT_EQ(first.get(), Json::parse(R"({"rateLimits":1,"rateLimitResetCredits":null})"));
}

TEST_F(CodexUsage, AHungToolIsGivenUpAfterFifteenSecondsWithItsChildren) {
  const fs::path dir = install(bin() / "first", "hang");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(codex_plan_usage(false), nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(25));
  std::ifstream in(dir / "pids");
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  ASSERT_EQ(pids.size(), 3u);  // the tool, its child and its grandchild
  // The sleeps would last 60 seconds on their own, so processes gone this early were ended with
  // the reading.
  for (pid_t p : pids) EXPECT_TRUE(test::process_ended(p)) << p;
  // The busy flag was cleared: the next reading runs.
  install(bin() / "first", "answer");
  EXPECT_NE(codex_plan_usage(false), nullptr);
}

}  // namespace
