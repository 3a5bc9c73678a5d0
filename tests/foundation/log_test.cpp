#include <gtest/gtest.h>

#include <regex>

#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "tests/support/temp_env.h"

namespace {

std::filesystem::path log_file() { return local_data_dir() / "nubix.log"; }

TEST(AppLog, AppendsStampedLinesAndKeepsEmbeddedBreaks) {
  test::TempEnv env;
  app_log("hooks: first");
  app_log_text("two\nlines");
  const std::string text = test::read_file(log_file());
  static const std::regex shape(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} hooks: first\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} two\nlines\n$)");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(AppLog, RotatesOnlyBeyondOneMillionBytes) {
  struct Case {
    size_t existing;
    bool kept;
  };
  for (const Case c : {Case{1'000'000, true}, Case{1'000'001, false}}) {
    test::TempEnv env;
    test::write_file(log_file(), std::string(c.existing, 'x'));
    app_log("next");
    const auto size = std::filesystem::file_size(log_file());
    const size_t line = std::string("2026-01-01 00:00:00 next\n").size();
    EXPECT_EQ(size, c.kept ? c.existing + line : line) << c.existing;
  }
}

TEST(AppLog, DoesNothingWhenTheFolderCannotBeMade) {
  test::TempEnv env;
  test::write_file(env.local() / "Nubix", "a file in the way");
  app_log("lost");  // must not throw or crash
  EXPECT_TRUE(std::filesystem::is_regular_file(env.local() / "Nubix"));
}

TEST(AppLog, ManyThreadsLoseNoLine) {
  test::TempEnv env;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) app_log("t" + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  const std::string text = test::read_file(log_file());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 800);
}

TEST(Folders, FollowTheVariablesThenTheLinuxFallbacks) {
  test::TempEnv env;
  EXPECT_EQ(data_dir(), env.roaming() / "Nubix");
  EXPECT_EQ(local_data_dir(), env.local() / "Nubix");
  EXPECT_EQ(home_dir(), env.home());

  env.set("APPDATA", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(data_dir(), env.home() / ".config" / "Nubix");  // XDG_CONFIG_HOME
  EXPECT_EQ(local_data_dir(), env.home() / ".local/share" / "Nubix");
  EXPECT_EQ(home_dir(), env.home());  // HOME

  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", (env.root() / "h2").string());
  EXPECT_EQ(data_dir(), env.root() / "h2" / ".config" / "Nubix");
  EXPECT_EQ(local_data_dir(), env.root() / "h2" / ".local/share" / "Nubix");

  env.set("APPDATA", "");  // empty counts as unset
  EXPECT_EQ(data_dir(), env.root() / "h2" / ".config" / "Nubix");
}

}  // namespace
