/*
 * Runs real programs to check what a spawned child receives, how its end is seen and how its whole
 * group is killed. Children report through files or are looked at under /proc, so the tests poll
 * with a limit instead of assuming the child is ready. Order matters around a Process: the group
 * is killed before the leader is reaped, while its id is still reserved.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "platform/process.h"
#include "tests/support/proc.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// The final newline marks a finished write, so a half-written file is not returned. After 300
// rounds of 10 ms, about three seconds, the result is empty.
std::string wait_for_file(const fs::path& p) {
  for (int i = 0; i < 300; ++i) {
    std::string text = test::read_file(p);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// For another process's pid, the descriptor this iteration opens is not in the result; for the
// caller's own pid it would be.
std::set<int> open_fds(pid_t pid) {
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

// True once the process blocks in clock_nanosleep (x86-64 system call 230).
bool sleeping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string nr;
  return in >> nr && nr == "230";
}

TEST(Spawn, PassesArgumentsEnvironmentAndFolderWithoutAShell) {
  test::TempEnv env;
  const fs::path out = env.root() / "out";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::setenv("NUBIX_GONE", "still here", 1);
  // After -c and the script, sh takes the next argument as $0 and the one after as $1. The $(echo
  // not run) must come back literally, which shows that no extra shell expanded it.
  // ${NUBIX_GONE-unset} prints "unset" for an absent variable but nothing for an empty one, so
  // nullopt has to remove the variable, not blank it.
  platform::Command c{.program = "sh",
                      .args = {"-c", "printf '%s|%s|%s|%s|%s' \"$1\" \"$NUBIX_SET\" \"${NUBIX_GONE-unset}\" \"$(pwd)\" \"$0\"",
                               "arg0", "two words; $(echo not run)"},
                      .env = {{"NUBIX_SET", "yes"}, {"NUBIX_GONE", std::nullopt}},
                      .cwd = env.home().string()};
  auto p = platform::spawn(c, {.stdout_fd = fd});
  ::close(fd);
  ::unsetenv("NUBIX_GONE");
  ASSERT_TRUE(p) << p.error();
  auto status = p->reap();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(test::read_file(out), "two words; $(echo not run)|yes|unset|" + env.home().string() + "|arg0");
}

TEST(Spawn, ReportsWhyAProgramCannotStart) {
  test::TempEnv env;
  test::write_file(env.root() / "not-exec", "#!/bin/sh\n");
  // Each failure must come out of spawn itself, not as a child that starts and then exits. In the
  // last case the program exists, so the missing folder alone causes the error.
  struct Case {
    platform::Command command;
    std::string error;
  } cases[] = {
      {{.program = "nubix-no-such-program"}, "No such file or directory"},
      {{.program = (env.root() / "not-exec").string()}, "Permission denied"},
      {{.program = "true", .cwd = (env.root() / "no-folder").string()}, "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto p = platform::spawn(c.command);
    ASSERT_FALSE(p) << c.command.program;
    EXPECT_EQ(p.error(), c.error);
  }
}

TEST(Spawn, ChildLeadsItsOwnGroupAndInheritsOnlyListedDescriptors) {
  int kept[2], dropped[2];
  ASSERT_EQ(::pipe(kept), 0);
  ASSERT_EQ(::pipe(dropped), 0);  // without close-on-exec: only the closing sweep keeps it out
  auto p = platform::spawn({.program = "sleep", .args = {"30"}}, {.keep_fds = {kept[1]}});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  // The loader and the locale set-up open files for a moment: look once sleep sleeps.
  for (int i = 0; i < 500 && !sleeping(p->pid()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The kept end has the same number in the child. kept[0] is just as inheritable as the dropped
  // pair but was not listed, so it must be missing too.
  EXPECT_EQ(open_fds(p->pid()), (std::set<int>{0, 1, 2, kept[1]}));
  for (int fd : {kept[0], kept[1], dropped[0], dropped[1]}) ::close(fd);
  ASSERT_TRUE(p->kill_tree());
  auto status = p->reap();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: 9");
}

TEST(Spawn, PollSeesTheExitWithoutReapingAndKillTreeReachesGrandchildren) {
  test::TempEnv env;
  const fs::path pidfile = env.root() / "grandchild";
  // The shell leaves a background sleep in its group, writes that pid and exits with 4, so the
  // leader ends before its child.
  auto p = platform::spawn(
      {.program = "sh", .args = {"-c", "sleep 60 & echo $! > '" + pidfile.string() + "'; exit 4"}});
  ASSERT_TRUE(p) << p.error();
  const pid_t grandchild = std::stoi(wait_for_file(pidfile));
  std::optional<platform::ExitStatus> seen;
  for (int i = 0; i < 300 && !seen; ++i) {
    auto r = p->poll_exit();
    ASSERT_TRUE(r);
    seen = *r;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->text(), "exit code: 4");
  EXPECT_TRUE(p->running());  // seen but not reaped: the group id stays ours
  EXPECT_EQ(::kill(grandchild, 0), 0);  // the leader ended, its child still runs
  ASSERT_TRUE(p->kill_tree());
  // The kill found the leader already a zombie, so its status is still 4 and not signal 9.
  EXPECT_EQ(p->reap()->code, 4);
  EXPECT_TRUE(test::process_ended(grandchild));
}

TEST(Spawn, ReapWithALimitAndTheDestructorEndAStubbornChild) {
  pid_t pid = 0;
  {
    // An ignored TERM is inherited by sleep as well, so ending this child takes a stronger signal.
    // The 50 ms limit runs out first and leaves it running; the end of the block then destroys p,
    // which has to finish it.
    auto p = platform::spawn({.program = "sh", .args = {"-c", "trap '' TERM; sleep 60"}});
    ASSERT_TRUE(p);
    pid = p->pid();
    auto r = p->reap(std::chrono::milliseconds(50));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "still running");
  }
  EXPECT_TRUE(test::process_ended(pid));
}

TEST(Spawn, ChildDiesWithTheThreadThatStartedIt) {
  pid_t pid = 0;
  std::optional<platform::Process> keep;
  std::thread([&] {
    auto p = platform::spawn({.program = "sleep", .args = {"60"}});
    ASSERT_TRUE(p);
    pid = p->pid();
    // The handle leaves the thread alive; otherwise its destructor would end the child there and
    // the test would prove nothing. Nothing here calls kill, so signal 9 has to come from the
    // thread's end.
    keep = std::move(*p);
  }).join();
  ASSERT_GT(pid, 0);
  auto status = keep->reap(std::chrono::seconds(5));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), "signal: 9");
}

TEST(SpawnDetached, RunsOnOutsideOurGroupAndReportsStartFailures) {
  test::TempEnv env;
  const fs::path out = env.root() / "detached";
  ASSERT_TRUE(platform::spawn_detached(
      {.program = "sh", .args = {"-c", "echo $$ $(ps -o sid= -p $$) > '" + out.string() + "'"}}));
  const std::string text = wait_for_file(out);
  ASSERT_FALSE(text.empty());
  // The text is the shell's pid, a space and the session id, which ps may pad. For "812   812" the
  // cut starts at the first space and stoi skips the blanks, giving 812.
  const pid_t sid = std::stoi(text.substr(text.find(' ')));
  EXPECT_NE(sid, ::getsid(0));  // a session of its own, apart from ours
  auto missing = platform::spawn_detached({.program = "nubix-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ResolveProgram, FindsExecutablesOnPath) {
  EXPECT_EQ(platform::resolve_program("sh").value_or("").ends_with("/sh"), true);
  EXPECT_FALSE(platform::resolve_program("nubix-no-such-program"));
  EXPECT_EQ(platform::resolve_program("/bin/sh"), "/bin/sh");
  // This file exists but is not executable, so a path with a slash needs more than existence to
  // resolve.
  EXPECT_FALSE(platform::resolve_program("/etc/passwd"));
}

}  // namespace
