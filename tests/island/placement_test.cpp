/*
 * Checks the arithmetic that puts the island on a monitor, with plain values and no window. It
 * goes from side names through placement, clamping and rounding to the choice of a monitor from a
 * saved key. Tables pair input with expected result, and the text printed with a failure tells
 * which row it was.
 */
#include <gtest/gtest.h>

#include "app/island/placement.h"

namespace {

// Matching is exact and case-sensitive and never fails: "Left" and the empty text both become
// Center.
TEST(IslandSide, NamesAndUnknownText) {
  EXPECT_EQ(parse_island_side("left"), IslandSide::Left);
  EXPECT_EQ(parse_island_side("right"), IslandSide::Right);
  EXPECT_EQ(parse_island_side("edge-left"), IslandSide::EdgeLeft);
  EXPECT_EQ(parse_island_side("edge-right"), IslandSide::EdgeRight);
  EXPECT_EQ(parse_island_side("free"), IslandSide::Free);
  EXPECT_EQ(parse_island_side("center"), IslandSide::Center);
  EXPECT_EQ(parse_island_side("Left"), IslandSide::Center);
  EXPECT_EQ(parse_island_side(""), IslandSide::Center);
}

TEST(PlaceIslandWindow, SidesScalesAndClamps) {
  // Sizes and the resulting x and y are physical pixels; sx, sy and the offsets are logical. An
  // offset runs from the window's corner to the island's anchor point. For the strip at scale 1.5,
  // y is 200 * 1.5 = 300 and the x offset 9 / 2 / 1.5 = 3.
  struct Case {
    const char* what;
    uint32_t rw, rh;
    double s;
    IslandSide side;
    int32_t sx, sy;
    uint32_t w, h;
    int64_t x, y;
    double ox, oy;
  };
  // A window that would leave the monitor is pushed back and the offset takes up the difference.
  // Free at 100 would start at 100 - 360 = -260, so x is 0 and the offset 100; a sideY of 930
  // stops at 1080 - 520 = 560 with offset 370.
  const Case cases[] = {
      {"center expanded", 1920, 1080, 1, IslandSide::Center, 0, 200, 720, 520, 600, 0, 360, 0},
      {"center strip", 1920, 1080, 1, IslandSide::Center, 0, 200, 240, 6, 840, 0, 120, 0},
      {"left", 1920, 1080, 1, IslandSide::Left, 0, 200, 720, 520, 0, 0, 360, 0},
      {"right", 1920, 1080, 1, IslandSide::Right, 0, 200, 720, 520, 1200, 0, 360, 0},
      {"edge-left strip 1.5", 2560, 1440, 1.5, IslandSide::EdgeLeft, 0, 200, 9, 360, 0, 300, 3, 0},
      {"edge-left panel 1.5", 2560, 1440, 1.5, IslandSide::EdgeLeft, 0, 200, 1080, 780, 0, 300, 360, 0},
      {"edge-right", 1920, 1080, 1, IslandSide::EdgeRight, 0, 200, 720, 520, 1200, 200, 360, 0},
      {"free near left", 1920, 1080, 1, IslandSide::Free, 100, 200, 720, 520, 0, 200, 100, 0},
      {"free middle", 1920, 1080, 1, IslandSide::Free, 960, 100, 720, 520, 600, 100, 360, 0},
      {"sideY beyond the monitor", 1920, 1080, 1, IslandSide::EdgeLeft, 0, 5000, 720, 520, 0, 560, 360, 370},
  };
  for (const auto& c : cases) {
    const auto p = place_island_window(0, 0, c.rw, c.rh, c.s, c.side, c.sx, c.sy, c.w, c.h);
    EXPECT_EQ(p.x, c.x) << c.what;
    EXPECT_EQ(p.y, c.y) << c.what;
    EXPECT_DOUBLE_EQ(p.offset_x, c.ox) << c.what;
    EXPECT_DOUBLE_EQ(p.offset_y, c.oy) << c.what;
  }
  // sideY 5000 on a 1080-high monitor is clamped to 930 before placing.
  EXPECT_DOUBLE_EQ(clamp_free_position(0, 5000, 1920, 1080).y, 930);
  EXPECT_DOUBLE_EQ(clamp_free_position(-50, -5, 1920, 1080).x, 24);
  // On a width of 30 the upper bound 30 - 24 = 6 would fall below the lower bound 24, so the range
  // shrinks to 24 alone.
  EXPECT_DOUBLE_EQ(clamp_free_position(5000, 0, 30, 100).x, 24);  // max(w-24, 24)
  // A monitor away from the origin keeps the window on it.
  const auto p = place_island_window(1920, -200, 1280, 1024, 1, IslandSide::Center, 0, 0, 720, 520);
  // The monitor's origin is added to the centring: (1280 - 720) / 2 = 280.
  EXPECT_EQ(p.x, 1920 + 280);
  EXPECT_EQ(p.y, -200);
}

TEST(PhysicalSize, RoundsAndBounds) {
  EXPECT_EQ(physical_size(6, 1.5), 9u);
  EXPECT_EQ(physical_size(720, 1.25), 900u);
  // A size is at least 1, and the next case stops at the largest 32-bit value.
  EXPECT_EQ(physical_size(0, 1), 1u);
  EXPECT_EQ(physical_size(1e12, 10), 4294967295u);
  EXPECT_EQ(saturate_i32(std::nan("")), 0);
  EXPECT_EQ(saturate_i32(1e20), INT32_MAX);
  EXPECT_EQ(saturate_i32(-1e20), INT32_MIN);
  // Halves round away from zero; rounding to even would give 2.
  EXPECT_EQ(saturate_i32(2.5), 3);
}

MonitorRecord mon(std::optional<std::string> name, int32_t x, int32_t y, uint32_t w, uint32_t h, double s = 1) {
  // The record holds size before position, the reverse of the parameters.
  return {std::move(name), w, h, x, y, s};
}

TEST(MonitorKeys, InfoAndKeyText) {
  // The size in a key is logical: 1920 / 1.25 = 1536 and 1080 / 1.25 = 864.
  EXPECT_EQ(monitor_key(monitor_info(mon("Display", 0, 0, 1920, 1080, 1.25))), "at:0,0|Display|1536x864");
  EXPECT_EQ(monitor_key(monitor_info(mon(std::nullopt, -1920, 0, 1920, 1080))), "at:-1920,0|Display|1920x1080");
  // The bar separates the parts of a key, so one inside a name becomes a space.
  EXPECT_EQ(monitor_key(monitor_info(mon("A|B", 0, 0, 100, 100))), "at:0,0|A B|100x100");
}

TEST(ResolveIslandMonitor, KeysCursorAndFallbacks) {
  // Side by side, they cover x from 0 to 1919, 1920 to 4479 and 4480 to 6399.
  const std::vector<MonitorRecord> list = {mon("DP-1", 0, 0, 1920, 1080), mon("HDMI-1", 1920, 0, 2560, 1440),
                                           mon("HDMI-2", 4480, 0, 1920, 1080)};
  const auto primary = list[0];
  struct Case {
    std::string screen;
    std::optional<PhysPoint> pointer;
    std::optional<std::string> expect;  // monitor name
  };
  // Name with size counts before a name found once, then position, then the primary. A number too
  // large for a coordinate makes the key unreadable, which also gives the primary.
  const Case cases[] = {
      {"primary", std::nullopt, "DP-1"},
      {"at:1920,0|HDMI-1|2560x1440", std::nullopt, "HDMI-1"},
      {"at:4480,0", std::nullopt, "HDMI-2"},
      {"at:+4480,-0", std::nullopt, "HDMI-2"},
      {"at:9999,0|HDMI-1|2560x1440", std::nullopt, "HDMI-1"},  // moved: name and size still match
      {"at:9999,0|HDMI-2|1x1", std::nullopt, "HDMI-2"},        // moved and resized: the only one of that name
      {"at:1920,0|Gone|1x1", std::nullopt, "HDMI-1"},          // no name match: position decides
      {"at:7000,0|Gone|1x1", std::nullopt, "DP-1"},            // nothing matches: primary
      {"at:x,0", std::nullopt, "DP-1"},                        // unreadable key
      {"at:-,0", std::nullopt, "DP-1"},
      {"at:99999999999,0", std::nullopt, "DP-1"},
      {"at:", std::nullopt, "DP-1"},
      {"cursor", PhysPoint{2000, 500}, "HDMI-1"},
      {"cursor", PhysPoint{4479, 0}, "HDMI-1"},                // right edge exclusive
      {"cursor", PhysPoint{4480, 0}, "HDMI-2"},
      {"cursor", PhysPoint{-5, 0}, "DP-1"},                    // off every monitor: primary
      {"cursor", std::nullopt, "DP-1"},
  };
  for (const auto& c : cases) {
    auto m = resolve_island_monitor_in(list, primary, c.pointer, c.screen);
    ASSERT_TRUE(m) << c.screen;
    EXPECT_EQ(m->name, c.expect) << c.screen;
  }
  // With no primary known the first monitor serves; only an empty list gives nothing.
  EXPECT_EQ(resolve_island_monitor_in(list, std::nullopt, std::nullopt, "primary")->name, "DP-1");
  EXPECT_FALSE(resolve_island_monitor_in({}, std::nullopt, std::nullopt, "primary"));
  // Two monitors of one name, neither at the key's place nor of its size: position decides, then primary.
  const std::vector<MonitorRecord> twins = {mon("Same", 0, 0, 100, 100), mon("Same", 100, 0, 100, 100)};
  // Compares x because the two names are equal.
  EXPECT_EQ(resolve_island_monitor_in(twins, twins[0], std::nullopt, "at:100,0|Same|5x5")->x, 100);
}

}  // namespace
