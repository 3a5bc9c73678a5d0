// What the user sees of the real program under Xvfb (1280x800), read from screenshots: the
// permission card (its amber wash, the session's dot on the who line, mirrored in Arabic), the
// question cards (rows as wide as the card that show a label over its description, a pick lit in
// cyan), the weekly recap of a full week in German (its title and buttons inside the island), the
// open island folding under a compositor (the desktop shows again where the panel was), each view
// as high as its own under a compositor (nothing of a taller view before it left below), the
// desktop pet asleep under a compositor (no traces of its letters), and the pill's notice of a
// missing speech model (gone after its time, its × and button working).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/island_page/x11_probe.h"
#include "tests/support/proc.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"
#include "tests/support/tray_host.h"

namespace {

using namespace std::chrono_literals;
using namespace island_probe;
namespace fs = std::filesystem;

constexpr int kScreenW = 1280, kScreenH = 800;
constexpr unsigned long kDesktop = 0x1E90FF;
// The open island: 640 px wide at the top centre of the 720 x 520 window placed at x 280.
constexpr int kPanelLeft = 320, kPanelRight = 960;
// Cards leave their left 104 px to the mascot and 18 px at the right.
constexpr int kTextLeft = kPanelLeft + 10 + 104, kTextRight = kPanelRight - 10 - 18;

struct Rgb {
  int r = 0, g = 0, b = 0;
  int chroma() const { return std::max({r, g, b}) - std::min({r, g, b}); }
  int brightness() const { return (r + g + b) / 3; }
};

// A screenshot of the whole screen, kept as a PNG beside the test's other pictures.
class Shot {
 public:
  explicit Shot(const std::string& name) {
    const fs::path dir = fs::path(std::getenv("NUBIX_BINARY_DIR")) / "tests" / "island_page";
    fs::create_directories(dir);
    png_ = dir / (name + ".png");
    const fs::path raw = dir / (name + ".rgb");
    capture("import -window root -depth 8 '" + png_.string() + "' 2>/dev/null && convert '" + png_.string() +
            "' -depth 8 'rgb:" + raw.string() + "' 2>/dev/null");
    pixels_ = test::read_file(raw);
    fs::remove(raw);
  }
  bool ok() const { return pixels_.size() == std::size_t(kScreenW) * kScreenH * 3; }
  Rgb at(int x, int y) const {
    if (!ok() || x < 0 || y < 0 || x >= kScreenW || y >= kScreenH) return {};
    const std::size_t i = (std::size_t(y) * kScreenW + x) * 3;
    return {uint8_t(pixels_[i]), uint8_t(pixels_[i + 1]), uint8_t(pixels_[i + 2])};
  }
  bool desktop(int x, int y) const {
    const Rgb c = at(x, y);
    return std::abs(c.r - 0x1E) + std::abs(c.g - 0x90) + std::abs(c.b - 0xFF) < 12;
  }
  // The average colour of a rectangle.
  Rgb mean(int x, int y, int w, int h) const {
    long r = 0, g = 0, b = 0, n = 0;
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i, ++n) {
        const Rgb c = at(i, j);
        r += c.r, g += c.g, b += c.b;
      }
    return n ? Rgb{int(r / n), int(g / n), int(b / n)} : Rgb{};
  }
  // How far the open island reaches down the screen at column x: the first desktop pixel.
  int panel_bottom(int x) const {
    for (int y = 0; y < kScreenH; ++y)
      if (desktop(x, y)) return y;
    return kScreenH;
  }
  const fs::path& png() const { return png_; }

 private:
  fs::path png_;
  std::string pixels_;
};

struct Box {
  int left = kScreenW, top = kScreenH, right = -1, bottom = -1, count = 0;
  void add(int x, int y) {
    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    ++count;
  }
  int centre_x() const { return (left + right) / 2; }
  std::string text() const {
    return std::to_string(count) + " px in x " + std::to_string(left) + "…" + std::to_string(right) + ", y " +
           std::to_string(top) + "…" + std::to_string(bottom);
  }
};

template <typename Pred>
Box find(const Shot& shot, int x0, int y0, int x1, int y1, Pred pred) {
  Box box;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (pred(shot.at(x, y))) box.add(x, y);
  return box;
}

// The centres of the solid 5 x 5 squares of light or colour in a rectangle: an 8 px dot has a few,
// text of 12 px has none.
Box solid_spots(const Shot& shot, int x0, int y0, int x1, int y1) {
  const auto lit = [](Rgb c) { return c.brightness() >= 170 || (c.chroma() >= 60 && c.brightness() >= 50); };
  Box box;
  for (int y = y0 + 2; y < y1 - 2; ++y)
    for (int x = x0 + 2; x < x1 - 2; ++x) {
      bool solid = true;
      for (int j = -2; j <= 2 && solid; ++j)
        for (int i = -2; i <= 2 && solid; ++i) solid = lit(shot.at(x + i, y + j));
      if (solid) box.add(x, y);
    }
  return box;
}

// The runs of rows down column x (within y0…y1) that are lighter than the card around them.
std::vector<std::pair<int, int>> light_runs(const Shot& shot, int x, int y0, int y1) {
  std::vector<std::pair<int, int>> runs;
  int start = -1;
  for (int y = y0; y <= y1; ++y) {
    const Rgb c = y < y1 ? shot.at(x, y) : Rgb{};
    const bool light = y < y1 && c.brightness() >= 30 && c.brightness() <= 70 && c.chroma() < 12;
    if (light && start < 0) start = y;
    if (!light && start >= 0) {
      if (y - start >= 8) runs.push_back({start, y});
      start = -1;
    }
  }
  return runs;
}

std::string runs_text(const std::vector<std::pair<int, int>>& runs) {
  std::string s;
  for (const auto& [a, b] : runs) s += std::to_string(a) + "…" + std::to_string(b) + " ";
  return s.empty() ? "none" : s;
}

// The panel's bottom corners are rounded (14 px): in its last row the desktop shows at both ends,
// a corner's width in; twenty rows up the panel reaches its sides. "" when so, else what was found.
std::string rounded_corners(const Shot& shot, int bottom) {
  const int row = bottom - 20;
  int left = 0, right = kScreenW - 1;
  while (left < kScreenW / 2 && shot.desktop(left, row)) ++left;
  while (right > kScreenW / 2 && shot.desktop(right, row)) --right;
  const int last = bottom - 1;
  std::string found;
  if (!shot.desktop(left, last) || !shot.desktop(right, last)) found += "square corners; ";
  if (shot.desktop(left + 14, last) || shot.desktop(right - 14, last)) found += "the last row is cut too far; ";
  if (found.empty()) return found;
  return found + "panel " + std::to_string(left) + "…" + std::to_string(right) + " at y " + std::to_string(row) +
         ", bottom " + std::to_string(bottom) + "; see " + shot.png().string();
}

// Shots until one shows the panel, at rest, with its bottom corners rounded: one taken while the
// panel still springs open has other edges.
bool corners_round(std::optional<Shot>& shot, const char* name) {
  return eventually(
      [&] {
        shot.emplace(name);
        return rounded_corners(*shot, shot->panel_bottom(640)).empty();
      },
      20s);
}

const std::string hook_program() { return std::string(std::getenv("NUBIX_BINARY_DIR")) + "/hook/nubix-hook"; }

class IslandScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    move_pointer(100, 700);
    ASSERT_TRUE(paint_root(kDesktop));
  }
  void TearDown() override {
    for (pid_t p : hooks_) stop(p);
  }

  // Starts nubix as at login with these settings and waits until its greeting has folded into the
  // bar: the window is cut to the bar, or (with a compositor) the desktop shows where it greeted.
  std::string start(const std::string& language, const std::string& more_settings = "") {
    test::write_file(env.roaming() / "Nubix" / "settings.json",
                     R"({"language": ")" + language + "\"" + more_settings + "}");
    nubix.pid = spawn({test::nubix_program(), "--autostart"});
    island_ = await_island();
    if (island_.empty()) return island_;
    const bool folded = eventually([] { return screen_pixel(640, 100) == kDesktop && screen_pixel(640, 16) != kDesktop; }, 60s);
    return folded ? island_ : "";
  }

  // Puts the pointer at (x,y) and waits until the island takes it there (the island thread lets
  // the pointer through its window until it sees it over the panel), so a click lands on the page.
  bool point_at(int x, int y) {
    move_pointer(x, y);
    return eventually([&] { return window_under_pointer() == island_; }, 20s);
  }

  // Hands an agent's hook event to nubix through the real hook program, which waits for the answer.
  void hook(const std::string& name, const std::string& json) {
    const fs::path file = env.root() / (name + ".json");
    test::write_file(file, json);
    hooks_.push_back(spawn({"/bin/sh", "-c", "exec '" + hook_program() + "' < '" + file.string() + "' > /dev/null 2>&1"}));
  }

  // Hands the event over until pred shows it arrived: a hook program that finds no pipe yet (the
  // program is still starting) ends at once and leaves the event undelivered, as for an agent.
  bool deliver(const std::string& name, const std::string& json, const std::function<bool()>& pred) {
    return eventually(
        [&] {
          hook(name, json);
          return eventually([&] { return pred() || test::process_ended(hooks_.back(), 0ms); }, 30s) && pred();
        },
        90s);
  }

  std::string log_text() const { return test::read_file(env.local() / "Nubix" / "nubix.log"); }

  std::string island_;
  test::TempEnv env;
  test::Running nubix;
  std::vector<pid_t> hooks_;
};

constexpr auto kPermission = R"({"hook_event_name":"PermissionRequest","session_id":"s-perm","cwd":"/home/ana/shop",
  "tool_name":"Bash","tool_input":{"command":"npm test -- --watch=false"}})";

// The card is drawn: its top-left body, right of the mascot, is no longer the desktop.
bool card_drawn(int height) { return screen_pixel(kTextLeft + 20, height - 30) != kDesktop && screen_pixel(640, height - 4) != kDesktop; }

class PermissionCard : public IslandScreens, public ::testing::WithParamInterface<const char*> {};

TEST_P(PermissionCard, ShowsTheAmberWashAndTheSessionsDotAtTheLinesStart) {
  const std::string language = GetParam();
  ASSERT_FALSE(start(language).empty()) << "the island never folded into its bar\n" << log_text();
  // The approval card is 160 px high.
  ASSERT_TRUE(deliver("permission", kPermission, [] { return card_drawn(160); })) << "no card\n" << log_text();

  std::optional<Shot> shot;
  Box dot;
  Rgb wash;
  const bool drawn = eventually(
      [&] {
        shot.emplace("permission-" + language);
        // The who line, above the command line: the session's dot is its only solid disc once the
        // mascot, which glides to its place as the card opens, has left the line.
        dot = solid_spots(*shot, kTextLeft, 44, kTextRight, 76);
        // The amber wash rises from the card's bottom centre.
        wash = shot->mean(560, 140, 160, 10);
        return dot.count > 0 && dot.right - dot.left <= 6 && wash.r - wash.b > 25;
      },
      20s);
  EXPECT_TRUE(drawn) << "see " << shot->png();
  EXPECT_GT(wash.r - wash.b, 25) << "no amber wash at the card's bottom: " << wash.r << "," << wash.g << "," << wash.b << "; see " << shot->png();
  // An 8 px dot (a disc of about 50 px, edges blended).
  EXPECT_LE(dot.right - dot.left, 6) << dot.text() << "; see " << shot->png();
  // The who line starts at the column's left end, in Arabic at its right end.
  const int middle = (kTextLeft + kTextRight) / 2;
  if (language == std::string("ar"))
    EXPECT_GT(dot.centre_x(), middle) << "the who line is not right to left: " << dot.text() << "; see " << shot->png();
  else
    EXPECT_LT(dot.centre_x(), middle) << dot.text() << "; see " << shot->png();
}

INSTANTIATE_TEST_SUITE_P(Language, PermissionCard, ::testing::Values("en", "ar"));

constexpr auto kSingle = R"({"hook_event_name":"PermissionRequest","session_id":"s-one","cwd":"/home/ana/shop",
  "tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Which database should the shop use?",
  "options":[{"label":"PostgreSQL","description":"Relational, runs on the server"},
             {"label":"SQLite","description":"One file next to the app"}]}]}})";
constexpr auto kMulti = R"({"hook_event_name":"PermissionRequest","session_id":"s-many","cwd":"/home/ana/shop",
  "tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Which payment methods should the checkout offer?",
  "multiSelect":true,"options":[{"label":"Stripe","description":"Cards, Apple Pay, Google Pay"},
  {"label":"PayPal","description":"Buyers pay from their PayPal balance"},
  {"label":"Bank transfer","description":"SEPA transfer, settled in two days"}]}]}})";

// Down the column near the card's right end (beyond any text): the option rows, each as wide as the
// card and two lines high (label over description), after the title.
constexpr int kRowColumn = kTextRight - 12;

TEST_F(IslandScreens, QuestionCardsShowTheirOptionsAsRowsAndLightAPick) {
  ASSERT_FALSE(start("en").empty()) << "the island never folded into its bar\n" << log_text();
  // head 24 + 76 + 19 + 28 + 21, options 2 x (22 + 18 + 17): a 282 px card.
  ASSERT_TRUE(deliver("single", kSingle, [] { return card_drawn(282); })) << "no question card\n" << log_text();
  std::optional<Shot> shot;
  std::vector<std::pair<int, int>> rows;
  eventually(
      [&] {
        shot.emplace("question-single");
        rows = light_runs(*shot, kRowColumn, 40, shot->panel_bottom(kRowColumn));
        return rows.size() >= 2;
      },
      20s);
  ASSERT_GE(rows.size(), 2u) << "rows at x " << kRowColumn << ": " << runs_text(rows) << "; see " << shot->png();
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_GE(rows[i].second - rows[i].first, 40) << "a row of one line: " << runs_text(rows) << "; see " << shot->png();
  // Without a compositor the window's transparent pixels are black: the cut rounds the corners.
  EXPECT_TRUE(corners_round(shot, "question-corners")) << rounded_corners(*shot, shot->panel_bottom(640));

  // A click on the first row answers it: the card closes, and the multiple-choice card follows.
  ASSERT_TRUE(point_at(kRowColumn, (rows[0].first + rows[0].second) / 2)) << "the card lets the pointer through";
  click();
  ASSERT_TRUE(eventually([] { return screen_pixel(640, 200) == kDesktop; }, 30s)) << "the answered card stayed";
  ASSERT_TRUE(deliver("multi", kMulti, [] { return card_drawn(300); })) << "no multiple-choice card\n" << log_text();
  eventually(
      [&] {
        shot.emplace("question-multi");
        rows = light_runs(*shot, kRowColumn, 40, shot->panel_bottom(kRowColumn));
        return rows.size() >= 3;
      },
      20s);
  ASSERT_GE(rows.size(), 3u) << "rows at x " << kRowColumn << ": " << runs_text(rows) << "; see " << shot->png();
  const auto first = rows[0];

  // A pick of the first option lights its row: cyan at 22 % inside a cyan border, the card's width.
  Box cyan;
  const bool lit = eventually(
      [&] {
        if (cyan.count == 0 && point_at(kRowColumn, (first.first + first.second) / 2)) click();
        shot.emplace("question-multi-picked");
        cyan = find(*shot, kTextLeft - 4, 30, kTextRight + 4, shot->panel_bottom(kRowColumn),
                    [](Rgb c) { return std::abs(c.r - 0x22) < 30 && std::abs(c.g - 0xD3) < 30 && std::abs(c.b - 0xEE) < 30; });
        return cyan.count > 200;
      },
      20s);
  EXPECT_TRUE(lit) << "the picked option is not lit: " << cyan.text() << "; see " << shot->png();
  EXPECT_GE(cyan.right - cyan.left, 400) << cyan.text() << "; see " << shot->png();
  EXPECT_GE(cyan.bottom - cyan.top, 40) << cyan.text() << "; see " << shot->png();
  EXPECT_LE(std::abs(cyan.top - first.first), 3) << "lit " << cyan.text() << ", first row " << runs_text({first});
}

// A week of turns and decisions, ending on the Sunday before this week (the recap shows last week).
std::string full_week() {
  std::time_t now = std::time(nullptr);
  std::tm day = *std::localtime(&now);
  day.tm_mday -= (day.tm_wday + 6) % 7 + 7;
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  const long monday = long(std::mktime(&day));
  std::ostringstream json;
  json << R"({"turns":[)";
  for (int d = 0; d < 7; ++d)
    for (int k = 0; k < 2; ++k) {
      const long start = monday + d * 86400 + (9 + 4 * k) * 3600;
      json << (d || k ? "," : "") << R"({"agent":")" << (k ? "agent_codex" : "integration_claude") << R"(","project":")"
           << (k ? "marketing-website" : "online-shop-backend") << R"(","start":)" << start << R"(,"end":)" << start + 12000
           << R"(,"filesChanged":23,"linesAdded":1234,"linesRemoved":567,"commandsRun":89,"questions":3})";
    }
  json << R"(],"decisions":[)";
  for (int i = 0; i < 30; ++i)
    json << (i ? "," : "") << R"({"agent":"integration_claude","date":)" << monday + 3600 * (10 + i) << R"(,"decision":")"
         << (i % 3 ? "allow" : "deny") << "\"}";
  json << R"(],"prefs":{"enabled":true,"hideProjects":false,"lastShownWeek":""}})";
  return json.str();
}

TEST_F(IslandScreens, RecapOfAFullWeekInGermanFitsTheIsland) {
  test::write_file(env.local() / "Nubix" / "recap.json", full_week());
  test::StandInTrayHost tray;
  ASSERT_TRUE(tray.ready()) << "the stand-in tray host did not take the bus name";
  ASSERT_FALSE(start("de").empty()) << "the island never folded into its bar\n" << log_text();
  auto item = tray.wait_for_item(30s);
  ASSERT_TRUE(item) << "the tray item never registered";
  test::TrayMenuClient menu(*item);
  ASSERT_TRUE(menu.connected());
  menu.layout();
  ASSERT_TRUE(menu.click("Wochenrückblick")) << "no recap entry in the tray menu";
  ASSERT_TRUE(eventually([] { return screen_pixel(640, 170) != kDesktop; }, 60s)) << "no recap\n" << log_text();

  // Its texts and buttons (white: #f5f6f8 buttons, #f1f2f4 figures) right of the mascot, below the header.
  std::optional<Shot> shot;
  int bottom = 0;
  Box white;
  eventually(
      [&] {
        const int before = bottom;
        shot.emplace("recap-de");
        bottom = shot->panel_bottom(kPanelLeft + 30);
        white = find(*shot, kTextLeft - 4, 42, kTextRight + 14, bottom, [](Rgb c) { return c.r >= 236 && c.g >= 236 && c.b >= 236; });
        return bottom == before && white.count > 0;  // grown to its height
      },
      20s);
  ASSERT_GT(white.count, 0) << "see " << shot->png();
  const int card_top = 42, card_bottom = bottom - 10;
  EXPECT_GE(white.top, card_top + 4) << "the recap's head is cut at the card's top: " << white.text() << "; see " << shot->png();
  EXPECT_LE(white.bottom, card_bottom - 4) << "the buttons are cut at the card's bottom (" << card_bottom << "): " << white.text()
                                           << "; see " << shot->png();
  // The lowest white is the primary button's fill: a run across its bottom padding.
  int run = 0, longest = 0;
  for (int x = kTextLeft; x < kTextRight; ++x) {
    const Rgb c = shot->at(x, white.bottom - 2);
    run = c.r >= 236 && c.g >= 236 && c.b >= 236 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_GE(longest, 40) << "no whole button at the bottom; see " << shot->png();
}

TEST_F(IslandScreens, FoldingTheCardUnderACompositorShowsTheDesktopWhereThePanelWas) {
  test::Running compositor{spawn({"/usr/bin/env", "xcompmgr"})};
  ASSERT_TRUE(eventually(compositor_running, 10s)) << "xcompmgr did not take the screen";
  ASSERT_FALSE(start("en").empty()) << "the island never folded into its bar\n" << log_text();
  ASSERT_TRUE(deliver("permission", kPermission, [] { return card_drawn(160); })) << "no card\n" << log_text();
  // The fold button at the card's top left, above the mascot.
  ASSERT_TRUE(eventually([] { return window_under_nudged_pointer(348, 58) != ""; }, 10s));
  click();
  // Back to the bar (288 x 32 at the top centre); the panel's place shows the desktop again,
  // without anything else painting there.
  const std::vector<std::pair<int, int>> panel{{640, 60}, {400, 100}, {900, 120}, {640, 150}, {330, 40}, {950, 40}};
  std::optional<Shot> shot;
  std::string left;
  const bool clean = eventually(
      [&] {
        shot.emplace("fold-composited");
        left.clear();
        for (const auto& [x, y] : panel)
          if (!shot->desktop(x, y)) left += std::to_string(x) + "," + std::to_string(y) + " ";
        return left.empty() && !shot->desktop(640, 16);
      },
      30s);
  EXPECT_TRUE(clean) << "the folded panel stayed on screen at " << left << "; see " << shot->png();
}

// How far the open island reaches down at columns clear of its rounded corners, once it stays
// there: each view's own height, nothing of a taller view before it left below.
bool reaches(int height, std::optional<Shot>& shot, const char* name) {
  return eventually(
      [&] {
        shot.emplace(name);
        for (int x : {400, 640, 880})
          if (std::abs(shot->panel_bottom(x) - height) > 1) return false;
        return true;
      },
      30s);
}

std::string bottoms(const Shot& shot) {
  std::string s;
  for (int x : {400, 640, 880}) s += std::to_string(shot.panel_bottom(x)) + " ";
  return s + "at x 400, 640, 880; see " + shot.png().string();
}

TEST_F(IslandScreens, UnderACompositorEachViewIsAsHighAsItsOwnView) {
  test::Running compositor{spawn({"/usr/bin/env", "xcompmgr"})};
  ASSERT_TRUE(eventually(compositor_running, 10s)) << "xcompmgr did not take the screen";
  ASSERT_FALSE(start("en").empty()) << "the island never folded into its bar\n" << log_text();
  ASSERT_TRUE(deliver("single", kSingle, [] { return card_drawn(282); })) << "no question card\n" << log_text();
  std::optional<Shot> shot;
  ASSERT_TRUE(reaches(282, shot, "heights-question")) << bottoms(*shot);
  // Answered with the pointer kept inside: the overview of 160 px follows the 282 px card.
  const auto rows = light_runs(*shot, kRowColumn, 40, 282);
  ASSERT_FALSE(rows.empty()) << "no option rows; see " << shot->png();
  ASSERT_TRUE(point_at(kRowColumn, (rows[0].first + rows[0].second) / 2)) << "the card lets the pointer through";
  click();
  EXPECT_TRUE(reaches(160, shot, "heights-overview-after-answer")) << bottoms(*shot);
  // The header's tabs: the chat (240 px without messages), then the drop zone (176 px).
  ASSERT_TRUE(point_at(379, 25)) << "the header lets the pointer through";
  click();
  EXPECT_TRUE(reaches(240, shot, "heights-chat")) << bottoms(*shot);
  EXPECT_TRUE(corners_round(shot, "heights-chat-corners")) << rounded_corners(*shot, shot->panel_bottom(640));
  ASSERT_TRUE(point_at(447, 25)) << "the header lets the pointer through";
  click();
  EXPECT_TRUE(reaches(176, shot, "heights-drop-zone")) << bottoms(*shot);
}

// The desktop pet (a 120 x 120 window, here at 400,300) asleep under a compositor: the letters of
// its sleep rise from its head and fade, and nothing of them may stay around its body.
TEST_F(IslandScreens, TheSleepingPetUnderACompositorLeavesNoTracesAroundItsBody) {
  test::Running compositor{spawn({"/usr/bin/env", "xcompmgr"})};
  ASSERT_TRUE(eventually(compositor_running, 10s)) << "xcompmgr did not take the screen";
  test::write_file(env.roaming() / "Nubix" / "settings.json",
                   R"({"language": "en", "desktopMochi": {"onDesktop": true, "spot": {"x": 400, "y": 300, "space": "screen"}}})");
  nubix.pid = spawn({test::nubix_program(), "--autostart"});
  const std::string pet = await_island({"120x120"}, 60s);
  ASSERT_FALSE(pet.empty()) << "no pet window\n" << log_text();
  ASSERT_TRUE(eventually([&] { return geometry(pet) == "120x120+400+300"; }, 60s)) << geometry(pet);
  // The body rests in the window's middle: an ellipse about 460,359 of 33 x 27 px, its eyes in a
  // band at 440…478 x 352…364: two dark dots while awake, two thin lines while asleep.
  constexpr int kX = 400, kY = 300, kCx = 460, kCy = 359;
  const auto eye_pixels = [](const Shot& shot) {
    return find(shot, 440, 352, 478, 364, [](Rgb c) { return c.brightness() < 90; }).count;
  };
  std::optional<Shot> shot;
  int awake = 0;
  ASSERT_TRUE(eventually([&] { shot.emplace("pet-awake"); return (awake = eye_pixels(*shot)) >= 20; }, 60s))
      << "no open eyes; see " << shot->png();

  // Left alone two minutes with the pointer far away, the pet falls asleep: its eyes stay closed
  // over three shots in a row (a blink closes them for one at most).
  int closed = 0;
  const bool asleep = eventually(
      [&] {
        shot.emplace("pet-asleep");
        closed = eye_pixels(*shot) * 2 <= awake ? closed + 1 : 0;
        return closed >= 3;
      },
      240s);
  ASSERT_TRUE(asleep) << "the pet never fell asleep; see " << shot->png() << "\n" << log_text();

  // Letters rise from the head's right for about two seconds each, one after another, into the
  // window's top right (right of the tuft on the head): shots one after another (each takes a good
  // part of a second) watch several of them.
  std::string left;
  for (int n = 0; n < 40 && left.empty(); ++n) {
    shot.emplace("pet-asleep-" + std::to_string(n % 4));
    for (int y = kY; y < kCy - 26 && left.empty(); ++y)
      for (int x = kCx + 10; x < kX + 120 && left.empty(); ++x) {
        const double dx = (x + 0.5 - kCx) / 36.0, dy = (y + 0.5 - kCy) / 30.0;
        if (dx * dx + dy * dy > 1 && !shot->desktop(x, y)) left = std::to_string(x) + "," + std::to_string(y);
      }
  }
  EXPECT_TRUE(left.empty()) << "the sleeping pet left a trace at " << left << "; see " << shot->png();
}

// The pill (a 520 x 170 window at the screen's bottom centre): its notice bubble sits above the
// capsule, white text on dark.
constexpr int kPillLeft = 380, kPillRight = 900, kBubbleTop = 630, kBubbleBottom = 762;
Box notice_text(const Shot& shot) {
  return find(shot, kPillLeft, kBubbleTop, kPillRight, kBubbleBottom, [](Rgb c) { return c.brightness() >= 200 && c.chroma() < 40; });
}

bool hub_shown() {
  std::istringstream ids(capture("xdotool search --onlyvisible --name '^Nubix$' 2>/dev/null"));
  for (std::string id; ids >> id;)
    if (geometry(id).starts_with("1100x720+")) return true;
  return false;
}

TEST_F(IslandScreens, PillNoticeOfAMissingSpeechModelEndsAfterItsTimeAndItsButtonsWork) {
  // Dictation on, no speech model: holding the dictation key (right Ctrl) raises the notice.
  test::write_file(env.local() / "Nubix" / "Flow" / "prefs.json", R"({"enabled": true})");
  ASSERT_FALSE(start("en").empty()) << "the island never folded into its bar\n" << log_text();
  std::optional<Shot> shot;
  Box text;
  const auto raise = [&](const char* name) {
    return eventually(
        [&] {
          capture("xdotool keydown Control_R; xdotool keyup Control_R");
          return eventually(
              [&] {
                shot.emplace(name);
                text = notice_text(*shot);
                return text.count > 100;
              },
              5s);
        },
        60s);
  };
  ASSERT_TRUE(raise("pill-notice")) << "no notice\n" << log_text();
  const auto shown = std::chrono::steady_clock::now();
  // 10 s, while the pointer is elsewhere.
  const bool ended = eventually(
      [&] {
        shot.emplace("pill-notice-ended");
        return notice_text(*shot).count < 10;
      },
      90s);
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - shown).count();
  EXPECT_TRUE(ended) << "the notice stayed; see " << shot->png();
  EXPECT_GE(lasted, 8) << "the notice ended early";

  // Again, with the pointer resting on the bubble (which keeps a notice up): its × closes it.
  ASSERT_TRUE(raise("pill-notice-close")) << "no second notice\n" << log_text();
  const int row = text.bottom - 8;
  Box line = find(*shot, kPillLeft, row - 10, kPillRight, row + 10, [](Rgb c) { return c.brightness() >= 200 && c.chroma() < 40; });
  ASSERT_GT(line.count, 0);
  const int close_x = line.right - 4, close_y = (line.top + line.bottom) / 2;
  // The pill takes the pointer once its keeper has seen it there: until the notice closes, the
  // pointer is put on × and clicked again.
  EXPECT_TRUE(eventually(
      [&] {
        move_pointer(close_x, close_y);
        click();
        shot.emplace("pill-notice-closed");
        return notice_text(*shot).count < 10;
      },
      20s))
      << "× did not close the notice; see " << shot->png();

  // Its button opens the hub's settings page.
  move_pointer(100, 700);
  ASSERT_TRUE(raise("pill-notice-button")) << "no third notice\n" << log_text();
  line = find(*shot, kPillLeft, row - 10, close_x - 16, row + 10, [](Rgb c) { return c.brightness() >= 200 && c.chroma() < 40; });
  ASSERT_GT(line.count, 0);
  EXPECT_TRUE(eventually(
      [&] {
        if (hub_shown()) return true;
        move_pointer(line.right - 10, close_y);
        click();
        return hub_shown();
      },
      30s))
      << "the button did not open the hub; see " << shot->png() << "\n" << log_text();
}

}  // namespace
