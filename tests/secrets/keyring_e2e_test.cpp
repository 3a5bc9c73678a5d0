// The real nubix (its island page in WebKit) under Xvfb with a keyring that does not simply answer,
// each test on a session bus of its own whose Secret Service keeps its files in the test's home:
// - one that asks for a password: gnome-keyring only started by the bus, with no keyring to store
//   into, so the phone link's start (switched on in settings.json) opens "Choose password for new
//   keyring" (gcr-prompter on the test's display). A permission request of nubix-hook sent while
//   that prompt is open is shown on the island; ending the prompter, as Cancel does, fails the
//   link's start, and the card, still waiting, allows the request with a click.
// - one that answers late: an unlocked gnome-keyring stopped (SIGSTOP) before nubix starts and
//   continued once the link's start stored its key: the key is in the keyring then.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/foundation/identity.h"
#include "tests/support/hook_run.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::capture;
using test::HookResult;
using test::run_hook;
constexpr auto& eventually = test::eventually_slowly;

// Whether /proc/<pid>/environ holds the variable exactly.
bool environment_holds(const fs::path& process, const std::string& variable) {
  const std::string environ = test::read_file(process / "environ");
  for (std::string_view rest = environ; !rest.empty();) {
    const std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == variable) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The approval card's Allow button is the island's only solid white shape: a pill some 80 px wide
// and 30 high with its word in the middle rows. Its middle, found as the rows above and below the
// word whose longest white run is that wide, in the screen's top rows; nothing while no card
// shows one.
std::optional<std::pair<int, int>> allow_button() {
  constexpr int kWidth = 1280, kRows = 220;  // the wrapper's screen is 1280 wide
  const std::string rgb = capture("import -window root -crop " + std::to_string(kWidth) + "x" + std::to_string(kRows) +
                                  "+0+0 -depth 8 rgb:- 2>/dev/null");
  if (rgb.size() != std::size_t{kWidth} * kRows * 3) return std::nullopt;
  std::vector<std::pair<int, int>> rows;  // (y, middle of its longest white run) of the pill-wide rows
  for (int y = 0; y < kRows; ++y) {
    int run = 0, longest = 0, middle = 0;
    for (int x = 0; x < kWidth; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<std::size_t>(y) * kWidth + x) * 3;
      run = p[0] > 235 && p[1] > 235 && p[2] > 235 ? run + 1 : 0;
      if (run > longest) {
        longest = run;
        middle = x - run / 2;
      }
    }
    if (longest >= 50 && longest <= 140) rows.emplace_back(y, middle);
  }
  for (const auto& [top, middle] : rows) {
    int count = 0, bottom = top;
    for (const auto& [y, m] : rows)
      if (y >= top && y < top + 40 && std::abs(m - middle) <= 4) {
        ++count;
        bottom = y;
      }
    if (count >= 8) return std::pair{middle, (top + bottom) / 2};
  }
  return std::nullopt;
}

class KeyringEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bus of this test's own: what it starts (gnome-keyring, its prompter) has this environment.
    const std::string out = capture("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>/dev/null");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((\S+)\n(\d+)\n)"))) << out;
    bus_pid_ = std::stoi(m[2]);
    env.set("DBUS_SESSION_BUS_ADDRESS", m[1].str());
    fs::permissions(env.runtime(), fs::perms::owner_all);
  }
  void TearDown() override {
    // The Secret Service and its prompter end with their bus.
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
  }

  std::string log_text() { return test::read_file(env.local() / "Nubix" / "nubix.log"); }
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
  void switch_phone_link_on() { test::write_file(env.roaming() / "Nubix" / "settings.json", R"({"phoneLink": true})"); }

  // The pid of a process of this test's home by its name (as /proc/<pid>/comm has it), or 0.
  pid_t process_of_this_test(const std::string& comm) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (test::read_file(entry.path() / "comm") != comm + "\n") continue;
      if (environment_holds(entry.path(), "HOME=" + env.home().string())) return std::stoi(name);
    }
    return 0;
  }

  // What the keyring holds under the entry's name, as another program reads it.
  std::string keyring_entry(const std::string& name) {
    return capture("secret-tool search --all --unlock service " + std::string(kAppIdentifier) + " account " + name +
                   " 2>/dev/null");
  }

  test::TempEnv env;
  pid_t bus_pid_ = 0;
};

TEST_F(KeyringEndToEnd, APromptOpenAtTheStartHoldsNeitherTheIslandNorAPermissionRequest) {
  switch_phone_link_on();
  const fs::path work = env.root() / "work";
  fs::create_directories(work);
  // Started as at login, so the settings hub does not open over the island.
  test::Running nubix{test::spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(nubix.pid, 0);
  pid_t prompter = 0;
  ASSERT_TRUE(eventually([&] { return (prompter = process_of_this_test("gcr-prompter")) > 0; }, 120s))
      << "no keyring prompt\n" << log_text();

  // Without a window manager the prompt opens over the island: it is moved below it once shown.
  ASSERT_TRUE(eventually([&] {
    const auto shown = lines(capture("xdotool search --onlyvisible --pid " + std::to_string(prompter) + " 2>/dev/null"));
    for (const std::string& window : shown) capture("xdotool windowmove --sync " + window + " 0 450 2>/dev/null");
    return !shown.empty();
  }, 60s)) << "the prompt shows no window";

  // A request sent while the prompt is open is shown on the island. (A request the page, still
  // starting, acknowledged too late went back to the terminal with nothing printed, and is asked
  // again.)
  const std::string request = R"({"hook_event_name":"PermissionRequest","session_id":"e2e-keyring","cwd":")" +
                              work.string() + R"(","tool_name":"Bash","tool_input":{"command":"make"}})";
  std::future<HookResult> waiting;
  std::optional<std::pair<int, int>> button;
  for (int attempt = 0; attempt < 5 && !button; ++attempt) {
    waiting = std::async(std::launch::async, [&] { return run_hook(env.root(), "--agent codex PermissionRequest", request); });
    ASSERT_TRUE(eventually([&] {
      return (button = allow_button()) || waiting.wait_for(0s) == std::future_status::ready;
    }, 30s)) << "the island shows no card\n" << log_text();
    if (!button) {
      EXPECT_EQ(waiting.get().out, "") << log_text();
    }
  }
  ASSERT_TRUE(button) << "the request never waited for the island\n" << log_text();
  EXPECT_EQ(process_of_this_test("gcr-prompter"), prompter) << "the prompt ended before the card showed";
  EXPECT_FALSE(logged("phone link: could not start")) << log_text();

  // The prompt holds the pointer and the keyboard until it ends. Cancel: the link's start gives up
  // and says why, and the card, still waiting, takes the click on Allow (clicked again until the
  // hook has its answer: the card ignores clicks for a moment after it shows).
  ASSERT_EQ(kill(prompter, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return logged("phone link: could not start: no secure storage for the certificate: "); }, 60s))
      << log_text();
  bool settled = false;
  for (int click = 0; click < 60 && !settled; ++click) {
    if (auto now = allow_button()) button = now;
    capture("xdotool mousemove " + std::to_string(button->first) + " " + std::to_string(button->second) + " click 1");
    settled = waiting.wait_for(1s) == std::future_status::ready;
  }
  ASSERT_TRUE(settled) << "no answer after clicks on Allow at " << button->first << "," << button->second << "\n" << log_text();
  const HookResult result = waiting.get();
  EXPECT_NE(result.out.find(R"("behavior":"allow")"), std::string::npos) << result.out << "\n" << log_text();
  EXPECT_EQ(kill(nubix.pid, 0), 0) << log_text();
}

TEST_F(KeyringEndToEnd, AKeyStoredWhileTheKeyringWasLateIsInItOnceItAnswers) {
  ASSERT_EQ(std::system(("printf %s nubix-test | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null")),
            0);
  pid_t keyring = 0;
  ASSERT_TRUE(eventually([&] { return (keyring = process_of_this_test("gnome-keyring-d")) > 0; }, 30s));
  // The daemon takes the Secret Service's name a moment after it has gone to the background.
  ASSERT_TRUE(eventually([] {
    return capture("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                   "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null")
               .find("true") != std::string::npos;
  }, 30s));
  ASSERT_EQ(keyring_entry("phone-link-key"), "");
  ASSERT_EQ(kill(keyring, SIGSTOP), 0);
  struct Continue {
    pid_t pid;
    ~Continue() { kill(pid, SIGCONT); }
  } go_on{keyring};

  switch_phone_link_on();
  test::Running nubix{test::spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(nubix.pid, 0);
  ASSERT_TRUE(eventually([&] { return logged("secrets: the keyring did not answer within 3 s"); }, 60s)) << log_text();
  // The link's start made its key and certificate; the key is kept in memory, which the start
  // takes for no keyring.
  ASSERT_TRUE(eventually([&] { return logged("phone link: could not start: no secure storage for the certificate: "); }, 60s))
      << log_text();

  ASSERT_EQ(kill(keyring, SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return logged("secrets: the keyring answered after the start"); }, 60s)) << log_text();
  const std::string stored = keyring_entry("phone-link-key");
  EXPECT_TRUE(std::regex_search(stored, std::regex("\nsecret = [0-9a-f]{64,}\n"))) << stored;
  EXPECT_NE(stored.find("label = phone-link-key." + std::string(kAppIdentifier)), std::string::npos) << stored;
}

}  // namespace
