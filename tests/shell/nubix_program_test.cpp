// The real nubix program under Xvfb: it opens its windows, a second start hands over --page and
// ends with 0, the running instance shows the hub, child processes lose ELECTRON_RUN_AS_NODE, and
// the former product's folders come over at start even without a session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/proc.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using test::capture, test::Running, test::spawn, test::wait_exit;
// Most checks here start X programs: a 100 ms pace.
constexpr auto& eventually = test::eventually_slowly;

// "WxH" of every mapped window titled "Nubix".
std::multiset<std::string> visible_nubix_windows() {
  std::multiset<std::string> sizes;
  std::istringstream ids(capture("xdotool search --onlyvisible --name '^Nubix$' 2>/dev/null"));
  for (std::string id; ids >> id;) {
    std::string geo = capture("xdotool getwindowgeometry " + id + " 2>/dev/null");
    auto at = geo.find("Geometry: ");
    if (at != std::string::npos) sizes.insert(geo.substr(at + 10, geo.find('\n', at) - at - 10));
  }
  return sizes;
}

TEST(NubixProgram, OpensItsWindowsAndTakesOverASecondStart) {
  test::TempEnv env;
  // Started at login, so the hub does not open at launch.
  Running primary{spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(primary.pid, 0);

  // Island (placed expanded), pet and pill are on the X screen; the hub exists hidden.
  ASSERT_TRUE(eventually(
      [] {
        auto w = visible_nubix_windows();
        return w.size() == 3 && w.contains("120x120") && w.contains("520x170") && !w.contains("1100x720");
      },
      30s));
  EXPECT_FALSE(visible_nubix_windows().contains("1100x720"));

  pid_t second = spawn({test::nubix_program(), "--page", "phone"});
  EXPECT_EQ(wait_exit(second, 15s), 0);
  EXPECT_TRUE(eventually([] { return visible_nubix_windows().contains("1100x720"); }, 10s)) << "the hub was not shown";
  EXPECT_EQ(waitpid(primary.pid, nullptr, WNOHANG), 0) << "the first instance ended";

  // The uninstall switch runs alone: it neither starts nor contacts an instance.
  std::string out = capture(test::nubix_program() + " --uninstall-hooks; echo rc=$?");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  EXPECT_EQ(out, "rc=0\n") << out;
}

TEST(NubixProgram, ChildProcessesDoNotInheritElectronRunAsNode) {
  test::TempEnv env;
  env.set("ELECTRON_RUN_AS_NODE", "1");
  Running primary{spawn({test::nubix_program()})};
  ASSERT_GT(primary.pid, 0);
  std::vector<pid_t> kids;
  ASSERT_TRUE(eventually([&] { return !(kids = test::children_of(primary.pid)).empty(); }, 30s)) << "no web process started";
  for (pid_t kid : kids) {
    std::string environ_text = test::read_file("/proc/" + std::to_string(kid) + "/environ");
    EXPECT_EQ(environ_text.find("ELECTRON_RUN_AS_NODE"), std::string::npos) << "child " << kid;
    EXPECT_NE(environ_text.find("LOCALAPPDATA"), std::string::npos) << "child " << kid << " environment unreadable";
  }
}

TEST(NubixProgram, BringsTheFormerFoldersOverAtStartWithoutASessionBus) {
  test::TempEnv env;
  // No session bus: the keyring part of the move fails and must not hold up the windows.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (env.root() / "no-bus").string());
  const auto former = env.roaming() / "Bravik";
  const auto current = env.roaming() / "Nubix";
  test::write_file(former / "sounds" / "ding.wav", "RIFF-ding");
  test::write_file(former / "whatsapp.json", "{\"from\":\"bravik\"}");
  test::write_file(current / "whatsapp.json", "{\"from\":\"nubix\"}");

  Running primary{spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(primary.pid, 0);
  ASSERT_TRUE(eventually([] { return !visible_nubix_windows().empty(); }, 30s)) << "no window is up";

  EXPECT_EQ(test::read_file(current / "sounds" / "ding.wav"), "RIFF-ding");
  EXPECT_EQ(test::read_file(current / "whatsapp.json"), "{\"from\":\"nubix\"}");
  EXPECT_EQ(test::read_file(former / "whatsapp.json"), "{\"from\":\"bravik\"}");
  EXPECT_FALSE(std::filesystem::exists(former / "sounds"));
  const auto log = env.local() / "Nubix" / "nubix.log";
  EXPECT_TRUE(eventually([&] { return test::read_file(log).find("rebrand: ") != std::string::npos; }, 30s))
      << test::read_file(log);
}

}  // namespace
