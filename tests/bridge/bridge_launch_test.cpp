// What the bridge supervisor runs and the identity checks on outside pids, with real files and
// real processes.
#include <gtest/gtest.h>

#include <fstream>

#include "app/bridge/bridge_launch.h"
#include "app/foundation/settings.h"
#include "platform/process_snapshot.h"
#include "tests/bridge/fixture.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Gives every test a bridge folder whose name holds a space, so a path split at blanks on its way
// to node would show up. The default script exits at once with success.
class BridgeLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = env_.root() / "my bridge";
    test::write_file(folder_ / "ponte.js", "process.exit(0)\n");
  }
  test::TempEnv env_;
  fs::path folder_;
};

TEST_F(BridgeLaunchTest, LaunchFromTheSettings) {
  Settings settings;
  // Blanks and tabs around the setting are dropped; the launch below holds the bare path.
  settings.ponteDir = "  " + folder_.string() + "\t";
  settings.nodePath = bridge_test::node_path();
  EXPECT_EQ(locate_bridge(settings), (BridgeLaunch{BridgeLaunch::Run{settings.nodePath, folder_ / "ponte.js", folder_}}));
  EXPECT_EQ(bridge_launch_text(locate_bridge(settings)), settings.nodePath + " " + (folder_ / "ponte.js").string());

  // A folder that is set but lacks ponte.js blocks the launch with a reason and does not count as
  // off.
  settings.ponteDir = (env_.root() / "empty").string();
  EXPECT_EQ(locate_bridge(settings),
            (BridgeLaunch{BridgeLaunch::Blocked{"Bridge off: " + (env_.root() / "empty" / "ponte.js").string() + " was not found."}}));

  settings.ponteDir = folder_.string();
  // A node path that is set but wrong is reported as it stands; node is not searched for on PATH
  // instead.
  settings.nodePath = (env_.root() / "no-node").string();
  EXPECT_EQ(bridge_launch_text(locate_bridge(settings)), "Bridge off: " + (env_.root() / "no-node").string() + " was not found.");

  // An empty setting does lead to the PATH search, which fails here because PATH names a folder
  // that does not exist.
  settings.nodePath.clear();
  env_.set("PATH", (env_.root() / "nowhere").string());
  EXPECT_EQ(bridge_launch_text(locate_bridge(settings)), "Bridge disabled: node was not found on PATH.");

  settings.ponteDir = "   ";  // no shipped bridge beside the test program either
  EXPECT_TRUE(locate_bridge(settings).off());
  EXPECT_EQ(bridge_launch_text(locate_bridge(settings)), "off");
}

// Accepts one leading plus and blanks around the number, from 1 to 4294967295. Zero, a minus sign,
// a second plus and trailing letters give no pid, and 4294967296 is refused, not wrapped to 0.
TEST_F(BridgeLaunchTest, PidTextTable) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"+1234", 1234u}, {" 77\n", 77u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"0", std::nullopt}, {"-3", std::nullopt}, {"12a", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"++1", std::nullopt}};
  for (const auto& [text, pid] : cases) EXPECT_EQ(parse_pid_text(text), pid) << text;
}

// The log is set aside only once it passed 5,000,000 bytes; the child's output is appended to it
// and its working folder is the bridge folder.
TEST_F(BridgeLaunchTest, StartAppendsToTheLogAndSetsALargeOneAside) {
  // Writes to both output streams, so the log shows that each of them is redirected.
  test::write_file(folder_ / "ponte.js", "console.log('cwd ' + process.cwd()); console.error('to stderr');\n");
  const BridgeLaunch::Run run{bridge_test::node_path(), folder_ / "ponte.js", folder_};
  const fs::path log = bridge_home() / "ponte-saida.log";
  fs::path aside = log;
  // Appends to the last part of the path without a separator, which gives ponte-saida.log.1 beside
  // the log.
  aside += ".1";
  // The two sizes on either side of the limit: 5,000,000 bytes stay in place, 5,000,001 are set
  // aside.
  for (const std::size_t size : {std::size_t{5'000'000}, std::size_t{5'000'001}}) {
    // Clears what an earlier pass may have left, so the checks on the aside file speak of this
    // pass.
    fs::remove(aside);
    test::write_file(log, std::string(size, 'x'));
    auto child = start_bridge_process(run);
    ASSERT_TRUE(child.has_value()) << child.error();
    // Waiting for the end also makes sure that the child's output is complete before the log is
    // read.
    const auto status = child->reap(10'000ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
    const std::string text = test::read_file(log);
    if (size == 5'000'000) {
      EXPECT_FALSE(fs::exists(aside));
      EXPECT_EQ(text.substr(0, 5), "xxxxx");
      // Old content plus the two new lines: the log was appended to, not written anew.
      EXPECT_EQ(text.size(), size + ("cwd " + folder_.string() + "\nto stderr\n").size());
    } else {
      // The large log moves as a whole, and the new one holds nothing but this child's output.
      EXPECT_EQ(fs::file_size(aside), size);
      EXPECT_EQ(text, "cwd " + folder_.string() + "\nto stderr\n");
    }
  }
}

TEST_F(BridgeLaunchTest, StartFailureIsTheSystemText) {
  // A program that cannot be started comes back as an error from the call itself, not as a child
  // that ends badly.
  const BridgeLaunch::Run run{env_.root() / "missing-node", folder_ / "ponte.js", folder_};
  auto child = start_bridge_process(run);
  ASSERT_FALSE(child.has_value());
  EXPECT_FALSE(child.error().empty());

  // A home that is a file: the bridge home cannot be made, and the error names it.
  test::write_file(env_.root() / "home-file", "");
  // The bridge home lies below USERPROFILE. With a plain file there, the .bravik-ponte folder
  // cannot be created inside it.
  env_.set("USERPROFILE", (env_.root() / "home-file").string());
  auto no_home = start_bridge_process({bridge_test::node_path(), folder_ / "ponte.js", folder_});
  ASSERT_FALSE(no_home.has_value());
  EXPECT_TRUE(no_home.error().starts_with((env_.root() / "home-file" / ".bravik-ponte").string() + ": ")) << no_home.error();
}

TEST_F(BridgeLaunchTest, OutsidePidsAreHeldOnlyWhenTheyAreWhatTheySeem) {
  auto sleeper = platform::spawn({"sleep", {"60"}});
  ASSERT_TRUE(sleeper.has_value());
  const auto pid = static_cast<std::uint32_t>(sleeper->pid());
  // The path as the system reports it, so the expected text below holds wherever sleep is
  // installed.
  const auto image = platform::process_image_path(pid).value();

  auto wrong = open_expected_process(pid, "node");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "PID " + std::to_string(pid) + " is " + image + ", not node");
  // The expected name is compared without case.
  EXPECT_TRUE(open_expected_process(pid, "SLEEP").has_value());
  const std::uint16_t unused = bridge_test::free_port();
  // The name fits, but a given port must also be held by that very process.
  EXPECT_EQ(open_expected_process(pid, "sleep", unused).error(),
            "PID " + std::to_string(pid) + " does not listen on port " + std::to_string(unused));

  // The fake bridge holds its port; the check through its listening socket passes.
  const std::uint16_t port = bridge_test::free_port();
  auto bridge = bridge_test::start_fake_bridge(port);
  ASSERT_TRUE(bridge.running());
  EXPECT_TRUE(open_expected_process(static_cast<std::uint32_t>(bridge.pid()), "node", port).has_value());

  // Pid files: "+pid" is read; a process started more than 2 s after the file was written is not
  // the one the file names.
  test::write_file(bridge_home() / "ponte.pid", "+" + std::to_string(pid) + "\n");
  auto held = check_pid_file("ponte.pid", "sleep");
  ASSERT_TRUE(held.has_value()) << held.error();
  // Two layers: the outer one tells whether the check itself worked, the inner one whether there
  // is a process to hold.
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->pid(), pid);
  // Set back an hour, the file is now about 3600 seconds older than the process, far past the 2
  // allowed, so the pid is taken as reused by a later program of the same name.
  fs::last_write_time(bridge_home() / "ponte.pid", fs::file_time_type::clock::now() - 1h);
  EXPECT_EQ(check_pid_file("ponte.pid", "sleep").error(), "PID " + std::to_string(pid) + " is a newer sleep than ponte.pid");

  // A file without a usable pid means that no process is held. It is no error, and a missing file
  // gives the same result.
  test::write_file(bridge_home() / "tunel.pid", "0");
  auto none = check_pid_file("tunel.pid", "cloudflared");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(check_pid_file("missing.pid", "node")->has_value());
}

TEST_F(BridgeLaunchTest, KillProcessEndsTheChild) {
  auto child = platform::spawn({"sleep", {"60"}});
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(kill_process(*child));
  // Asked straight after the call, so kill_process must not return before the child is gone.
  EXPECT_FALSE(child->running());
}

}  // namespace
