// The permission road on the real programs: nubix with its island page in WebKit under Xvfb, and
// nubix-hook run as an agent runs it. A sandbox folder's request goes back to the terminal at once;
// a Codex request waits for the island, where Ctrl+Alt+A and Y allow it and N denies it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hook_run.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::capture;
constexpr auto& eventually = test::eventually_slowly;

using test::HookResult;
using test::run_hook;

class IslandCardsEndToEnd : public ::testing::Test {
 protected:
  test::TempEnv env;
  fs::path log_file() { return env.local() / "Nubix" / "nubix.log"; }
  std::string log_text() { return test::read_file(log_file()); }

  // The id the pipe server gave the latest request, once it was logged.
  std::string latest_request_id(size_t from) {
    std::string text = log_text();
    if (text.size() <= from) return {};
    static const std::regex line(R"(hook PermissionRequest id=(\S+) \(waits)");
    std::string id;
    std::string tail = text.substr(from);
    for (std::sregex_iterator it(tail.begin(), tail.end(), line), end; it != end; ++it) id = (*it)[1];
    return id;
  }

  std::string claude_request(const std::string& cwd) {
    return R"({"hook_event_name":"PermissionRequest","session_id":"e2e-sandbox","cwd":")" + cwd +
           R"(","tool_name":"Bash","tool_input":{"command":"ls"}})";
  }
};

TEST_F(IslandCardsEndToEnd, SandboxRequestGoesBackToTheTerminalAtOnceAndCodexWaitsForYOrN) {
  fs::path sandbox = env.root() / "Tesselwick-Sandbox" / "shop";
  fs::create_directories(sandbox);
  fs::path work = env.root() / "work";
  fs::create_directories(work);
  // Started as at login, so the settings hub does not open over the island.
  test::Running nubix{test::spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(nubix.pid, 0);

  // Until the island page listens, a request is never acknowledged; the first one the page sees is
  // declined at once: the sandbox request, with nothing printed.
  HookResult sandboxed;
  bool declined = test::eventually(
      [&] {
        sandboxed = run_hook(env.root(), "PermissionRequest", claude_request(sandbox.string()));
        return log_text().find("not shown — terminal takes over") != std::string::npos;
      },
      90s, 200ms);
  ASSERT_TRUE(declined) << "the island page never declined the sandbox request\n" << log_text();
  EXPECT_EQ(sandboxed.exit_code, 0);
  EXPECT_EQ(sandboxed.out, "");
  std::smatch m;
  std::string text = log_text();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(hook id=(\S+) not shown — terminal takes over)")));
  EXPECT_NE(text.find("decline id=" + m[1].str()), std::string::npos) << text;

  const std::string codex =
      R"({"hook_event_name":"PermissionRequest","session_id":"e2e-codex","cwd":")" + work.string() +
      R"(","tool_name":"Bash","tool_input":{"command":"rm -rf build"}})";
  for (const auto& [key, expected] : std::vector<std::pair<std::string, std::string>>{
           {"y", R"("behavior":"allow")"}, {"n", R"("message":"Denied from Nubix")"}}) {
    SCOPED_TRACE("key " + key);
    // A page still busy with its start (the greeting) may acknowledge too late: the request then
    // goes back to the terminal with nothing printed (and the log says so), and is asked again.
    // Once the island has the card, Ctrl+Alt+A gives it the keyboard and the card takes its keys a
    // moment later (its click guard; later still on a busy machine): the key is pressed again until
    // the hook has its answer; a second press changes nothing.
    std::future<HookResult> waiting;
    std::string id;
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
      size_t from = log_text().size();
      waiting = std::async(std::launch::async, [&] { return run_hook(env.root(), "--agent codex PermissionRequest", codex); });
      ASSERT_TRUE(eventually([&] { return !(id = latest_request_id(from)).empty(); }, 30s)) << log_text();
      bool settled = false;
      for (int press = 0; press < 30 && !settled; ++press) {
        capture("xdotool key ctrl+alt+a");
        capture("xdotool key " + key);
        settled = waiting.wait_for(1s) == std::future_status::ready;
      }
      ASSERT_TRUE(settled) << "no answer after Ctrl+Alt+A and " << key << "\n" << log_text();
      const std::string text = log_text();
      const bool back_to_terminal = text.find("hook id=" + id + " island never acknowledged") != std::string::npos ||
                                    text.find("hook id=" + id + " not shown") != std::string::npos;
      if (!back_to_terminal) {
        answered = true;
        break;
      }
      EXPECT_EQ(waiting.get().out, "");
    }
    ASSERT_TRUE(answered) << "the request never waited for the island\n" << log_text();
    HookResult result = waiting.get();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find(R"("hookEventName":"PermissionRequest")"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
    EXPECT_NE(log_text().find("decision id=" + id + (key == "y" ? " allow" : " deny")), std::string::npos) << log_text();
  }
}

}  // namespace
