/*
 * Checks that a program shipped with the installation is copied to its place in the user's bin
 * directory, and that a failure on the way leaves a complete program there. Each test prepares
 * source and target in a temporary environment, calls install_shipped_exe, then compares content,
 * directory entries and error text. Failures are produced by wrapping the real file operations:
 * Faults says which numbered rename or copy fails and counts the calls, so a test can steer the
 * installer into one chosen recovery step.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "app/agents/shipped_exe.h"
#include "app/foundation/paths.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// Starts with a source program and an empty bin directory, the state of a first installation.
// Tests that need an older copy write the target themselves.
class ShippedExe : public ::testing::Test {
 protected:
  ShippedExe() {
    write_program(source(), "new program v2");
    fs::create_directories(bin());
  }
  fs::path source() const { return env_.root() / "install/nubix-hook"; }
  fs::path bin() const { return env_.local() / "Nubix/bin"; }
  fs::path target() const { return bin() / "nubix-hook"; }
  // Others get no access, an unusual mode, so a target with the same permissions must have taken
  // them from the source.
  static void write_program(const fs::path& p, const std::string& content) {
    test::write_file(p, content);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  // Sorted because directory iteration has no fixed order and the tests compare whole lists.
  std::vector<std::string> bin_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bin())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }

  // Real file operations whose n-th rename or copy (1-based) fails with the given error.
  struct Faults {
    std::vector<int> failing_renames;
    std::vector<int> failing_copies;
    int renames = 0;
    int copies = 0;
  };
  // The returned operations hold f by reference, so it must outlive them, and its counts run on
  // when one Faults serves several calls. A call is counted before it is failed, and a failed one
  // returns without touching the disk.
  ExeFileOps faulty(Faults& f) {
    const ExeFileOps real = real_exe_file_ops();
    ExeFileOps ops;
    ops.rename = [&f, real](const fs::path& a, const fs::path& b) {
      ++f.renames;
      if (std::ranges::count(f.failing_renames, f.renames))
        return std::make_error_code(std::errc::text_file_busy);
      return real.rename(a, b);
    };
    ops.copy = [&f, real](const fs::path& a, const fs::path& b) {
      ++f.copies;
      if (std::ranges::count(f.failing_copies, f.copies)) return std::make_error_code(std::errc::io_error);
      return real.copy(a, b);
    };
    return ops;
  }
  test::TempEnv env_;
};

TEST_F(ShippedExe, CopiesOnceAndSkipsAnUnchangedProgram) {
  ASSERT_TRUE(install_shipped_exe(source(), target()));
  EXPECT_EQ(test::read_file(target()), "new program v2");
  // The installed copy carries the source's time, because size and time together decide on the
  // next call whether anything is copied.
  EXPECT_EQ(fs::last_write_time(target()), fs::last_write_time(source()));
  EXPECT_EQ(fs::status(target()).permissions(), fs::status(source()).permissions());
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"nubix-hook"});

  Faults f;
  ASSERT_TRUE(install_shipped_exe(source(), target(), faulty(f)));
  EXPECT_EQ(f.copies + f.renames, 0);  // same size and time: nothing copied

  // Same size, other time, and other size, same time: both are copied.
  write_program(source(), "new program v3");
  ASSERT_TRUE(install_shipped_exe(source(), target(), faulty(f)));
  EXPECT_EQ(test::read_file(target()), "new program v3");
  // The longer text gets the previous time back, so only the size can reveal the change. The v3
  // step was the reverse: 14 characters like v2, with only the time differing.
  const auto when = fs::last_write_time(source());
  write_program(source(), "new program v4, longer");
  fs::last_write_time(source(), when);
  ASSERT_TRUE(install_shipped_exe(source(), target(), faulty(f)));
  EXPECT_EQ(test::read_file(target()), "new program v4, longer");
  EXPECT_EQ(f.copies, 2);
}

TEST_F(ShippedExe, ReplacesAReadOnlyCopyAndClearsOldCopies) {
  write_program(target(), "old");
  fs::permissions(target(), fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(source(), fs::perms::owner_read | fs::perms::owner_exec);
  test::write_file(bin() / "nubix-hook.old-1700000000000", "older");
  test::write_file(bin() / "nubix-hook.old-", "odd");
  test::write_file(bin() / "node.old-1", "another program's");
  ASSERT_TRUE(install_shipped_exe(source(), target()));
  EXPECT_EQ(test::read_file(target()), "new program v2");
  // The source is read-only here, so the write bit was added by the installation and not taken
  // over from the source.
  EXPECT_NE(fs::status(target()).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(bin_entries(), (std::vector<std::string>{"node.old-1", "nubix-hook"}));
}

// Links planted beside the target at the names a copy could take are never written through.
TEST_F(ShippedExe, ALinkPlacedBesideTheTargetIsNotWrittenThrough) {
  const fs::path victim = env_.root() / "victim";
  test::write_file(victim, "kept");
  fs::create_directories(bin());
  // The second name contains this process's own id, since the installer runs inside the test and
  // could pick just that name for its temporary copy.
  const std::vector<std::string> names = {"nubix-hook.new", "nubix-hook.bravik-" + std::to_string(::getpid()) + "-0"};
  for (const auto& name : names)
    fs::create_symlink(victim, bin() / name);
  ASSERT_TRUE(install_shipped_exe(source(), target()));
  EXPECT_EQ(test::read_file(victim), "kept");
  EXPECT_EQ(test::read_file(target()), "new program v2");
  EXPECT_FALSE(fs::is_symlink(target()));
}

TEST_F(ShippedExe, AMissingSourceLeavesTheInstalledCopy) {
  write_program(target(), "old");
  auto r = install_shipped_exe(env_.root() / "nowhere/nubix-hook", target());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_EQ(test::read_file(target()), "old");
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"nubix-hook"});
}

// Renames are numbered in the order they are tried: 1 puts the new copy over the target, 2 moves
// the old program aside, 3 tries the new copy again, 4 brings the old one back. Copy 1 makes the
// temporary file and copy 2 writes the new program in place. So {1, 3} means the old program went
// aside, the second swap failed, and rename 4 restored it, which leaves no aside file.
TEST_F(ShippedExe, FailedRenamesRollBackAndAlwaysLeaveAWorkingProgram) {
  const std::string busy = std::make_error_code(std::errc::text_file_busy).message();
  const std::string io = std::make_error_code(std::errc::io_error).message();
  struct Case {
    const char* what;
    std::vector<int> renames, copies;  // which calls fail
    std::string content;               // what the target holds afterwards
    std::string error;                 // "" for success; "<aside>" stands for the aside path
    std::string logged;                // a line the log must hold ("" for none)
    bool aside_left;
  } cases[] = {
      {"swap fails, moved aside", {1}, {}, "new program v2", "", " was running and moved aside to ", true},
      {"moving aside fails too", {1, 2}, {}, "old", busy + "; moving the running copy aside failed too: " + busy, "", false},
      {"second swap fails, old goes back", {1, 3}, {}, "old", busy, "", false},
      {"old cannot go back, copied in place", {1, 3, 4}, {}, "new program v2", "", " moved aside to ", true},
      {"nothing works but the old copy is copied back", {1, 3, 4}, {2}, "old",
       busy + "; the old copy could not go back from <aside> (" + busy + "), nor a new one be copied (" + io +
           "); the old copy was copied back in place",
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the directory and the log, so that neither an aside copy nor a log line from the
    // previous case can satisfy this one.
    fs::remove_all(bin());
    fs::remove(local_data_dir() / "nubix.log");
    write_program(target(), "old");
    Faults f{c.renames, c.copies};
    auto r = install_shipped_exe(source(), target(), faulty(f));
    EXPECT_EQ(test::read_file(target()), c.content);
    std::string aside;
    // The digits in the aside name are not known beforehand, so the name is looked up here and
    // later put in for the 7 characters of "<aside>" in the expected error.
    for (const auto& name : bin_entries())
      if (name.starts_with("nubix-hook.old-")) aside = (bin() / name).string();
    EXPECT_EQ(!aside.empty(), c.aside_left);
    if (!aside.empty()) {
      EXPECT_TRUE(std::regex_match(aside, std::regex(".*/nubix-hook\\.old-\\d{13}")));
      EXPECT_EQ(test::read_file(aside), "old");
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      std::string expected = c.error;
      if (auto at = expected.find("<aside>"); at != std::string::npos) expected.replace(at, 7, aside);
      EXPECT_EQ(r.error(), expected);
    }
    if (c.logged.empty()) {
      EXPECT_EQ(log(), "");
    } else {
      EXPECT_NE(log().find(target().string() + c.logged), std::string::npos) << log();
    }
    for (const auto& name : bin_entries())  // the temporary copy never outlives a call
      EXPECT_EQ(name.find(".bravik-"), std::string::npos) << name;
  }
  // The next start removes the copy left aside.
  ASSERT_TRUE(install_shipped_exe(source(), target()));
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"nubix-hook"});
}

TEST_F(ShippedExe, ACopyThatFailsIsReportedAndLeavesNoTemporaryFile) {
  write_program(target(), "old");
  // No rename fails, only the first copy, so the error comes before the old program has been
  // moved.
  Faults f{{}, {1}};
  auto r = install_shipped_exe(source(), target(), faulty(f));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::io_error).message());
  EXPECT_EQ(test::read_file(target()), "old");
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"nubix-hook"});
}

TEST_F(ShippedExe, ARunningProgramIsReplacedUnderneathIt) {
  // Linux lets a running program's file be renamed over; the running process keeps its own copy.
  fs::copy_file("/bin/sleep", target());
  // The shell starts the program in the background and prints its id through the pipe. That id is
  // needed to end the program later, as closing the pipe would not stop it.
  FILE* running = popen((target().string() + " 30 & echo $!").c_str(), "r");
  ASSERT_NE(running, nullptr);
  int pid = 0;
  ASSERT_EQ(fscanf(running, "%d", &pid), 1);
  ASSERT_TRUE(install_shipped_exe(source(), target()));
  EXPECT_EQ(test::read_file(target()), "new program v2");
  kill(pid, SIGKILL);
  pclose(running);
}

}  // namespace
