/*
 * Checks how platform::find_on_path picks a program from PATH and PATHEXT, and that
 * platform::user_display_name agrees with the passwd entry of the user running the test. The
 * lookup tests build small folders in a temporary environment and set the variables before each
 * call, since the lookup takes them from the environment.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/shell.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// The permissions replace the file's old ones, leaving read, write and execute for the owner alone
// (0700).
void make_exec(const fs::path& p) {
  test::write_file(p, "#!/bin/sh\n");
  fs::permissions(p, fs::perms::owner_all);
}

TEST(FindOnPath, WalksPathFoldersInOrder) {
  test::TempEnv env;
  const fs::path a = env.root() / "a", b = env.root() / "b", c = env.root() / "c", d = env.root() / "d";
  fs::create_directories(a / "code");               // a folder of that name is no candidate
  test::write_file(b / "code", "not executable");   // nor is a file without the executable bit
  make_exec(c / "code");
  make_exec(d / "code");
  make_exec(d / "tool.cmd");
  fs::create_symlink(d / "code", a / "linked");     // links are followed

  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> pathext;
    std::string name;
    std::optional<fs::path> found;
  } cases[] = {
      {a.string() + ":" + b.string() + ":" + c.string() + ":" + d.string(), std::nullopt, "code", c / "code"},
      {d.string() + ":" + c.string(), std::nullopt, "code", d / "code"},
      {a.string(), std::nullopt, "linked", a / "linked"},
      {a.string() + ":" + b.string(), std::nullopt, "code", std::nullopt},
      {std::nullopt, std::nullopt, "code", std::nullopt},
      {d.string(), std::nullopt, "tool", std::nullopt},       // no extension tried without PATHEXT
      {d.string(), ";;.EXE;;.CmD;", "tool", d / "tool.cmd"},  // empty entries skipped, lower-cased
      {d.string(), ".CMD", "code", d / "code"},               // the bare name comes first
  };
  for (const Case& k : cases) {
    env.set("PATH", k.path);
    env.set("PATHEXT", k.pathext);
    const auto got = platform::find_on_path(k.name);
    // The result is turned into an optional path so that a hit and a miss compare with the table
    // in one step.
    EXPECT_EQ(got ? std::optional<fs::path>(*got) : std::nullopt, k.found) << k.path.value_or("<unset>");
  }
}

TEST(FindOnPath, AnEmptyEntryIsTheCurrentFolder) {
  test::TempEnv env;
  make_exec(env.root() / "here-tool");
  // The current folder belongs to the whole process, so it is put back at the end for the tests
  // that follow. The check between is an EXPECT, which lets the restoring line run even when it
  // fails.
  const fs::path before = fs::current_path();
  fs::current_path(env.root());
  // The empty entry lies between the two colons; a hit there comes back as the bare name, with no
  // folder in front.
  env.set("PATH", "/nonexistent::/also-not");
  EXPECT_EQ(platform::find_on_path("here-tool"), "here-tool");
  fs::current_path(before);
}

TEST(UserDisplayName, IsTheFullNameOfThePasswdEntry) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  std::string gecos = pw->pw_gecos ? pw->pw_gecos : "";
  // Only the part before the first comma is the name: "A B,Room 1" gives "A B". Without a comma
  // find returns npos and the whole text stays.
  gecos = gecos.substr(0, gecos.find(','));
  const bool blank = gecos.find_first_not_of(" \t") == std::string::npos;
  EXPECT_EQ(platform::user_display_name(), blank ? std::nullopt : std::optional(gecos));
}

}  // namespace
