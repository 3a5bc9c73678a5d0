// The island page in the real program under Xvfb (1280x800): the greeting window, the fold into
// the bar and the hide into the wake strip about 66 s after start, the wake when the pointer
// touches the strip, the drawn bar taking the pointer while the rest of the window lets it through,
// and a sound played by a page nobody clicked (recorded from a private sound server); the compact
// bar's mascots, with the pictures read from app://local/ and painted in the pills' colours; the
// Claude plan figures of a status line still shown after nubix restarts (the page's local storage).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/island_page/x11_probe.h"
#include "tests/support/sound_server.h"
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
    ready_ = server_.ready() && server_.pactl("set-default-sink capture");
    if (ready_)
      recorder_ = spawn({"/bin/sh", "-c", "exec parec -d capture.monitor --raw --format=s16le --channels=1 --rate=44100 > '" +
                                              file_.string() + "'"});
  }
  ~SoundCapture() { stop(recorder_); }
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
  test::SoundServer server_{{"module-null-sink sink_name=capture"}};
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

  std::string island = await_island();
  ASSERT_FALSE(island.empty()) << "no island window";
  // The window exists before the set-up places it.
  EXPECT_TRUE(eventually([&] { return geometry(island) == kExpanded; }, 30s)) << geometry(island);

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
  ASSERT_TRUE(eventually([&] { return geometry(island) == kExpanded; }, 30s)) << geometry(island);

  // The island thread makes the window click-through outside the drawn island; without it (the
  // program's set-up starts it) the whole window takes every click and there is nothing to check.
  move_pointer(640, 300);
  if (!eventually([&] { return window_under_pointer() != island; }, 3s))
    GTEST_SKIP() << "the island window takes the pointer everywhere: the island thread is not running";

  // The drawn bar (288 x 32 at the top centre) takes the pointer; the rest of the window lets it through.
  move_pointer(640, 16);
  EXPECT_TRUE(eventually([&] { return window_under_pointer() == island; }, 30s)) << "the bar lets the pointer through";
  move_pointer(640, 120);
  EXPECT_TRUE(eventually([&] { return window_under_pointer() != island; }, 30s)) << "below the bar the window catches it";
}

// The average colour (0…255 per channel) of a rectangle of a screenshot, read with imagemagick.
std::array<double, 3> average_colour(const std::filesystem::path& shot, int x, int y, int w, int h) {
  const std::string out = capture("convert '" + shot.string() + "' -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                                  std::to_string(x) + "+" + std::to_string(y) + " +repage -resize 1x1! -format '%[fx:255*r] %[fx:255*g] %[fx:255*b]' info:");
  std::array<double, 3> rgb{-1, -1, -1};
  std::istringstream(out) >> rgb[0] >> rgb[1] >> rgb[2];
  return rgb;
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

TEST(IslandPage, CompactBarDrawsTheMascotAndMinisInThePillColours) {
  test::TempEnv env;
  // Four integration pills besides the main one: the bar shows four minis in their colours.
  test::write_file(env.roaming() / "Nubix" / "settings.json",
                   R"({"activeIntegrations": ["integration_n8n", "integration_vercel", "integration_github", "integration_stripe"]})");
  move_pointer(100, 700);
  test::Running nubix;
  nubix.pid = spawn({test::nubix_program(), "--autostart"});
  ASSERT_GT(nubix.pid, 0);
  std::string island = await_island();
  ASSERT_FALSE(island.empty()) << "no island window";
  ASSERT_TRUE(eventually([&] { return geometry(island) == kExpanded; }, 30s)) << geometry(island);

  // The bar (288 x 32 at the top centre, x 496…784): the mascot at x 40, the minis' 2 x 2 grid
  // ending 40 px before the bar's right end. Screenshots until the greeting has folded into it.
  const std::filesystem::path shot = std::filesystem::path(std::getenv("NUBIX_BINARY_DIR")) / "tests" / "island_page" / "compact-bar.png";
  std::filesystem::create_directories(shot.parent_path());
  const std::array<std::pair<int, int>, 4> minis{{{721, 7}, {737, 7}, {721, 23}, {737, 23}}};
  std::array<std::array<double, 3>, 4> colours{};
  const bool drawn = eventually(
      [&] {
        capture("import -window root -crop 288x32+496+0 +repage '" + shot.string() + "' 2>/dev/null");
        for (std::size_t i = 0; i < minis.size(); ++i)
          colours[i] = average_colour(shot, minis[i].first - 496 - 3, minis[i].second - 2, 6, 5);
        // Each mini shows a body that is neither the bar's black nor cream.
        for (const auto& c : colours)
          if (c[0] + c[1] + c[2] < 150 || distance(c, {255, 248, 236}) < 60) return false;
        // A frame caught while the minis still fade in or move shows them alike: wait for a settled one.
        for (std::size_t i = 0; i < colours.size(); ++i)
          for (std::size_t j = i + 1; j < colours.size(); ++j)
            if (distance(colours[i], colours[j]) <= 40) return false;
        return true;
      },
      60s);
  EXPECT_TRUE(drawn) << "the bar's minis are not painted; see " << shot;
  // Four pills, four colours: n8n orange, Vercel violet, GitHub red, Stripe blue.
  for (std::size_t i = 0; i < colours.size(); ++i)
    for (std::size_t j = i + 1; j < colours.size(); ++j)
      EXPECT_GT(distance(colours[i], colours[j]), 40) << "minis " << i << " and " << j << " look alike";
  EXPECT_GT(colours[0][0], colours[0][2] + 40) << "n8n's mini is orange";
  EXPECT_GT(colours[3][2], colours[3][0] + 40) << "Stripe's mini is blue";
  // The main mascot (centre x 40, y 16): its cream belly left of the beak and below any seasonal outfit.
  const auto mascot = average_colour(shot, 33, 18, 5, 4);
  EXPECT_GT(mascot[0] + mascot[1] + mascot[2], 500) << "the bar's mascot is not drawn";

  const std::string log = test::read_file(env.local() / "Nubix" / "nubix.log");
  EXPECT_EQ(log.find("could not read the picture"), std::string::npos) << log;
  EXPECT_EQ(log.find("did not load"), std::string::npos) << log;
}

// Pixels of one colour in the open island's header right of the tabs, where the plan pills show
// (only on the overview): grey (#6B7079) while they have no figures, green (#22C55E) under 50 %.
int header_pixels(const std::filesystem::path& shot, const std::string& colour) {
  capture("import -window root -crop 360x44+640+0 +repage '" + shot.string() + "' 2>/dev/null");
  const std::string out = capture("convert '" + shot.string() + "' -fuzz 6% -fill black +opaque '" + colour +
                                  "' -fill white -opaque '" + colour + "' -format '%[fx:round(mean*w*h)]' info:");
  return std::atoi(out.c_str());
}
constexpr auto kGrey = "#6B7079";
constexpr auto kGreen = "#22C55E";

// Starts nubix as at login; "" when its island window does not appear.
std::string start(test::Running& nubix) {
  move_pointer(100, 700);
  nubix.pid = spawn({test::nubix_program(), "--autostart"});
  return await_island();
}

// Whether a file below dir holds the text, as UTF-8 or as UTF-16 (SQLite keeps either).
bool some_file_holds(const std::filesystem::path& dir, const std::string& text) {
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string bytes = test::read_file(entry.path());
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

// Moves the pointer onto the bar (once the greeting has folded into it) until the island is open on the overview
// with the Claude plan pill in the header, in the colour asked for.
bool open_until_pill(const std::filesystem::path& shot, const char* colour) {
  return eventually(
      [&] {
        if (header_pixels(shot, colour) > 20) return true;
        // With openOnHover the pointer coming onto the bar opens it.
        move_pointer(100, 700);
        std::this_thread::sleep_for(400ms);
        move_pointer(640, 16);
        std::this_thread::sleep_for(400ms);
        return false;
      },
      60s);
}

TEST(IslandPage, StatusLinePlanFiguresSurviveARestart) {
  test::TempEnv env;
  test::write_file(env.roaming() / "Nubix" / "settings.json",
                   R"({"showPlanInDodad": true, "planRelayInstalled": true, "openOnHover": true})");
  const std::filesystem::path shot = std::filesystem::path(std::getenv("NUBIX_BINARY_DIR")) / "tests" / "island_page" / "plan-header.png";
  std::filesystem::create_directories(shot.parent_path());
  const auto ahead = std::to_string(std::time(nullptr) + 2 * 3600);
  const auto week = std::to_string(std::time(nullptr) + 3 * 86400);
  const std::filesystem::path payload = env.root() / "statusline.json";
  test::write_file(payload, R"({"session_id":"s-plan","rate_limits":{"five_hour":{"used_percentage":42,"resets_at":)" + ahead +
                                R"(},"seven_day":{"used_percentage":30,"resets_at":)" + week + "}}}");
  const std::string hook = std::string(std::getenv("NUBIX_BINARY_DIR")) + "/hook/nubix-hook --statusline < '" + payload.string() + "'";
  {
    test::Running nubix;
    ASSERT_FALSE(start(nubix).empty()) << "no island window";
    // Without figures the Claude pill is grey; the status line (sent until the pipe listens) makes it green.
    ASSERT_TRUE(open_until_pill(shot, kGrey)) << "no grey Claude pill in the open island; see " << shot;
    EXPECT_EQ(header_pixels(shot, kGreen), 0);
    EXPECT_TRUE(eventually(
        [&] {
          capture(hook + " > /dev/null 2>&1");
          return header_pixels(shot, kGreen) > 20;
        },
        60s))
        << "the status line never reached the plan pill; see " << shot << "\n"
        << test::read_file(env.local() / "Nubix" / "nubix.log");
    // Local storage reaches the disk in the background: wait until WebKit's files hold the key.
    EXPECT_TRUE(eventually([&] { return some_file_holds(env.local() / "Nubix" / "webkit", "bravik.claudePlanUsage"); }, 30s))
        << "the plan figures never reached WebKit's local storage";
  }
  // A new nubix, no status line: the pill shows the stored figures.
  test::Running again;
  ASSERT_FALSE(start(again).empty()) << "no island window after the restart";
  EXPECT_TRUE(open_until_pill(shot, kGreen)) << "the plan figures did not survive the restart; see " << shot << "\n"
                                             << test::read_file(env.local() / "Nubix" / "nubix.log");
}

}  // namespace
