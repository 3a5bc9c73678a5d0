#include <gtest/gtest.h>

#include <thread>

#include "app/foundation/paths.h"
#include "app/foundation/shell_open.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

TEST(ShellOpenUrl, OnlyWebAddressesLeaveTheProgram) {
  struct Case {
    const char* url;
    bool web;
  } cases[] = {
      {"https://github.com/anthropics", true}, {"HTTP://example.com", true},   {"http://127.0.0.1:8080/x", true},
      {"file:///etc/passwd", false},           {"javascript:alert(1)", false}, {"/usr/bin/xterm", false},
      {"vscode://open", false},                {"https://", false},            {"https:///path", false},
      {"https://a.b/ c", false},               {"https://a.b/\n", false},      {"-https://x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_web_address(c.url), c.web) << c.url;
}

// A fake xdg-open and code on PATH record how they were called.
class ShellOpen : public ::testing::Test {
 protected:
  ShellOpen() {
    for (const char* name : {"xdg-open", "code"}) {
      const fs::path p = bin() / name;
      test::write_file(p, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" + (env_.root() / name).string() + ".called\"\n");
      fs::permissions(p, fs::perms::owner_all);
    }
    env_.set("PATH", bin().string() + ":/usr/bin:/bin");
  }
  fs::path bin() const { return env_.root() / "bin"; }
  // What the fake was called with ("" when it was not, after a short wait for the detached start).
  std::string called(const char* name, bool expect = true) {
    const fs::path p = env_.root() / (std::string(name) + ".called");
    for (int i = 0; i < (expect ? 300 : 20); ++i) {
      std::string text = test::read_file(p);
      if (!text.empty()) return text.substr(text.find('\n') + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  test::TempEnv env_;
};

TEST_F(ShellOpen, WebAddressGoesToXdgOpenAndOthersAreRefusedAndLogged) {
  auto refused = shell_open_url("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "only http and https addresses are opened");
  EXPECT_NE(test::read_file(local_data_dir() / "nubix.log")
                .find("open_url: could not open file:///etc/passwd: only http and https addresses are opened"),
            std::string::npos);
  EXPECT_EQ(called("xdg-open", false), "");

  ASSERT_TRUE(shell_open_url("https://example.com/a?b=c&d=$(e)"));
  EXPECT_EQ(called("xdg-open"), "https://example.com/a?b=c&d=$(e)\n");
}

TEST_F(ShellOpen, ExplorerShowsFoldersAndTheFolderOfAFile) {
  test::write_file(env_.home() / "notes/today.md", "x");
  open_in_explorer(env_.home() / "notes/today.md");
  EXPECT_EQ(called("xdg-open"), (env_.home() / "notes").string() + "\n");
  fs::remove(env_.root() / "xdg-open.called");
  open_in_explorer(env_.home() / "missing");
  EXPECT_EQ(called("xdg-open", false), "");
}

TEST_F(ShellOpen, CodeOpensAbsoluteExistingFoldersOnly) {
  EXPECT_FALSE(open_folder_in_code(fs::path("relative/dir")));
  EXPECT_FALSE(open_folder_in_code(env_.home() / "missing"));
  EXPECT_EQ(called("code", false), "");
  EXPECT_EQ(called("xdg-open", false), "");

  EXPECT_TRUE(open_folder_in_code(env_.home()));
  EXPECT_EQ(called("code"), env_.home().string() + "\n");
  fs::remove(env_.root() / "code.called");
  EXPECT_TRUE(open_folder_in_code(fs::path()));  // an empty path is no folder: code starts bare
  called("code");
  EXPECT_EQ(test::read_file(env_.root() / "code.called"), (bin() / "code").string() + "\n");
}

TEST_F(ShellOpen, WithoutCodeTheFolderGoesToTheFileManager) {
  fs::remove(bin() / "code");
  env_.set("PATH", bin().string());
  EXPECT_FALSE(open_folder_in_code(env_.home()));
  EXPECT_EQ(called("xdg-open"), env_.home().string() + "\n");
}

}  // namespace
