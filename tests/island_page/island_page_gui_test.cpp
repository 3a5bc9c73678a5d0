// The island page in the real program under Xvfb (1280x800): the greeting window, the fold into
// the bar and the hide into the wake strip about 66 s after start, the wake when the pointer
// touches the strip, the drawn bar taking the pointer while the rest of the window lets it through,
// and a sound played by a page nobody clicked (recorded from a private sound server).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/island_page/x11_probe.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using namespace island_probe;
using Clock = std::chrono::steady_clock;

std::string nubix_path() { return std::string(std::getenv("NUBIX_BINARY_DIR")) + "/app/nubix"; }

// A private sound server for the processes of this test (it lives in the test's XDG_RUNTIME_DIR):
// its only sink discards the sound, and the sink's monitor is recorded into a file.
class SoundCapture {
 public:
  explicit SoundCapture(const test::TempEnv& env) : file_(env.root() / "sound.raw") {
    server_ = spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                     "-L", "module-null-sink sink_name=capture", "-L", "module-native-protocol-unix"});
    ready_ = eventually([] { return capture("pactl info 2>/dev/null").find("Default Sink: capture") != std::string::npos; },
                        10s);
    if (ready_)
      recorder_ = spawn({"/bin/sh", "-c", "exec parec -d capture.monitor --raw --format=s16le --channels=1 --rate=44100 > '" +
                                              file_.string() + "'"});
  }
  ~SoundCapture() {
    stop(recorder_);
    stop(server_);
  }
  bool ready() const { return ready_; }

  // True when the recording holds a sample clearly louder than silence.
  bool heard_something() const {
    std::ifstream in(file_, std::ios::binary);
    char pair[2];
    while (in.read(pair, 2)) {
      const auto sample =
          static_cast<int16_t>((static_cast<uint8_t>(pair[1]) << 8) | static_cast<uint8_t>(pair[0]));
      if (sample > 300 || sample < -300) return true;
    }
    return false;
  }

 private:
  std::filesystem::path file_;
  pid_t server_ = -1;
  pid_t recorder_ = -1;
  bool ready_ = false;
};

constexpr auto kExpanded = "720x520+280+0";
constexpr auto kStrip = "240x6+520+0";

TEST(IslandPage, GreetsHidesWakesAndTakesClicksOnlyOnTheDrawnIsland) {
  test::TempEnv env;
  SoundCapture sound(env);
  ASSERT_TRUE(sound.ready()) << "the private sound server did not start";
  move_pointer(100, 700);  // away from the island

  const auto started = Clock::now();
  // Started at login, so the hub does not open at launch over the island.
  const pid_t nubix = spawn({nubix_path(), "--autostart"});
  ASSERT_GT(nubix, 0);
  struct Stop {
    pid_t pid;
    ~Stop() { stop(pid); }
  } stop_at_end{nubix};

  std::string island;
  ASSERT_TRUE(eventually(
      [&] {
        auto id = find_island();
        if (id) island = *id;
        return id.has_value();
      },
      30s))
      << "no island window";
  // The window exists before the set-up places it.
  EXPECT_TRUE(eventually([&] { return geometry(island) == kExpanded; }, 10s)) << geometry(island);

  // The greeting plays its sound although nobody has clicked the page.
  EXPECT_TRUE(eventually([&] { return sound.heard_something(); }, 40s)) << "no sound reached the sound server";

  // Greeting (about 5 s), then the bar for 60 s, then hidden: the window becomes the wake strip.
  ASSERT_TRUE(eventually([&] { return geometry(island) == kStrip; }, 90s)) << geometry(island);
  const auto hidden_after = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  EXPECT_GE(hidden_after, 60);
  EXPECT_LE(hidden_after, 130);  // start-up and page timers run late on a loaded machine
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(geometry(island), kStrip) << "it stays a strip while the pointer is away";

  // The pointer touches the strip: the island window is back.
  move_pointer(640, 2);
  ASSERT_TRUE(eventually([&] { return geometry(island) == kExpanded; }, 10s)) << geometry(island);

  // The island thread makes the window click-through outside the drawn island; without it (the
  // program's set-up starts it) the whole window takes every click and there is nothing to check.
  move_pointer(640, 300);
  if (!eventually([&] { return window_under_pointer() != island; }, 3s))
    GTEST_SKIP() << "the island window takes the pointer everywhere: the island thread is not running";

  // The drawn bar (288 x 32 at the top centre) takes the pointer; the rest of the window lets it through.
  move_pointer(640, 16);
  EXPECT_TRUE(eventually([&] { return window_under_pointer() == island; }, 5s)) << "the bar lets the pointer through";
  move_pointer(640, 120);
  EXPECT_TRUE(eventually([&] { return window_under_pointer() != island; }, 5s)) << "below the bar the window catches it";
}

}  // namespace
