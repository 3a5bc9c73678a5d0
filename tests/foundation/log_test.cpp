#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string_view>
#include <thread>
#include <vector>

#include "app/foundation/events.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "tests/support/temp_env.h"

namespace {

std::filesystem::path log_file() { return local_data_dir() / "nubix.log"; }

TEST(AppLog, AppendsStampedLinesAndNoTextCanStartAnother) {
  using namespace std::string_view_literals;
  test::TempEnv env;
  app_log("hooks: first");
  // A text from outside that tries to end the line and forge the next one stays on its own line,
  // every control character visible.
  app_log_text("hook PreToolUse\nFORGED 2026-01-01 hook id=1 answered allow\r\0\x01\x1f\x7f\tend"sv);
  app_log("caf\xC3\xA9 \\ \"quoted\"");  // other bytes, UTF-8 and backslashes as they are
  const std::string text = test::read_file(log_file());
  std::vector<std::string> messages;
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << text;
    const std::string line = text.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, stamp)) << line;
    messages.push_back(m.suffix());
    start = end + 1;
  }
  const std::vector<std::string> expected = {
      "hooks: first",
      R"(hook PreToolUse\nFORGED 2026-01-01 hook id=1 answered allow\r\x00\x01\x1f\x7f\tend)",
      "caf\xC3\xA9 \\ \"quoted\"",
  };
  EXPECT_EQ(messages, expected);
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

// The log stays open between lines; whatever happens to the file at the path between two lines
// (deleted, moved aside, replaced, the folder removed), the next line lands in the file at the path.
TEST(AppLog, TheNextLineFollowsTheFileAtThePath) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"deleted", [] { std::filesystem::remove(log_file()); }},
      {"moved aside", [] { std::filesystem::rename(log_file(), log_file().string() + ".old"); }},
      {"replaced", [] {
         test::write_file(log_file().string() + ".new", "other\n");
         std::filesystem::rename(log_file().string() + ".new", log_file());
       }},
      {"folder removed", [] { std::filesystem::remove_all(log_file().parent_path()); }},
  };
  for (const auto& [name, change] : cases) {
    test::TempEnv env;
    app_log("before");
    change();
    app_log("after");
    const std::string text = test::read_file(log_file());
    EXPECT_NE(text.find(" after\n"), std::string::npos) << name << ": " << text;
    EXPECT_EQ(text.find(" before\n"), std::string::npos) << name << ": " << text;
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

// Ends the program while a detached thread repeats `work`, as a thread still at work when the
// program ends (a model loading, a connector check) does: the program must still exit cleanly.
void expect_clean_exit_beside(void (*work)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<bool> working{false};
        std::thread([work] {
          for (;;) {
            work();
            working = true;
          }
        }).detach();
        while (!working) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Its lines find the log whole while the program's statics are destroyed.
TEST(AppLog, AThreadThatOutlivesTheProgramCanStillLog) {
  test::TempEnv env;
  expect_clean_exit_beside([] { app_log("still loading"); });
}

// The same for the event emitter.
TEST(EventEmitter, AThreadThatOutlivesTheProgramCanStillEmit) {
  expect_clean_exit_beside([] { event_emitter()->emit_all("connector-status", Json::object()); });
}

// Threads that meet a full log at the same moment start it afresh once: every line written from
// then on is kept (two rotations would delete the first thread's fresh line).
TEST(AppLog, ThreadsMeetingAFullLogRotateItOnce) {
  test::TempEnv env;
  for (int round = 0; round < 100; ++round) {
    test::write_file(log_file(), std::string(1'000'001, 'x'));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&ready, t] {
        ++ready;
        while (ready.load() < 4) std::this_thread::yield();
        app_log("fresh " + std::to_string(t));
      });
    for (auto& th : threads) th.join();
    const std::string text = test::read_file(log_file());
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << "round " << round << ":\n" << text.substr(0, 300);
  }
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
