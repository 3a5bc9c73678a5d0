#include <gtest/gtest.h>

#include <algorithm>

#include "platform/window_shape.h"

namespace {

using platform::Rect;
using platform::rounded_bottom_strips;
using platform::rounded_strips;

long area(const std::vector<Rect>& strips) {
  long a = 0;
  for (const auto& s : strips) a += long(s.width) * s.height;
  return a;
}

TEST(RoundedBottomStrips, TheCornersAreCutRowByRowAndTheRestStaysWhole) {
  const Rect panel{320, 0, 640, 240};
  const auto strips = rounded_bottom_strips(panel, 14);
  ASSERT_EQ(strips.size(), 15u);
  // Above the corners, one piece.
  EXPECT_EQ(strips[0].x, 320);
  EXPECT_EQ(strips[0].y, 0);
  EXPECT_EQ(strips[0].width, 640);
  EXPECT_EQ(strips[0].height, 226);
  int inset = 0;
  for (std::size_t i = 1; i < strips.size(); ++i) {
    const Rect& s = strips[i];
    EXPECT_EQ(s.y, 225 + int(i)) << i;
    EXPECT_EQ(s.height, 1) << i;
    // Each row as far in on both sides, and no row wider than the one above it.
    EXPECT_EQ(s.x - 320, 960 - (s.x + s.width)) << i;
    EXPECT_GE(s.x - 320, inset) << i;
    inset = s.x - 320;
  }
  EXPECT_EQ(strips[1].x, 320) << "the first row of the corners reaches the sides";
  EXPECT_EQ(strips.back().x - 320, 10) << "the last row";
  // A quarter circle of 14 leaves (1 - pi/4) * 196 = 42 pixels per corner outside; the half pixel
  // kept for the blended edge keeps some of them.
  const long cut = long(640) * 240 - area(strips);
  EXPECT_GE(cut, 2 * 25);
  EXPECT_LE(cut, 2 * 42);
}

TEST(RoundedBottomStrips, TheRadiusIsClampedAsAStyleSheetClampsIt) {
  const struct {
    Rect rect;
    int radius;
    std::size_t strips;  // rows of corners, plus one for the part above them
    long area;           // at least
  } cases[] = {
      {{0, 0, 640, 240}, 0, 1, 640L * 240},      // no radius: the rectangle itself
      {{0, 0, 240, 6}, 14, 6, 240L * 6 - 40},    // a bar lower than the radius: rounded by its height
      {{0, 0, 10, 40}, 14, 6, 10L * 40 - 40},    // narrower than two radii: rounded by half the width
      {{5, 5, 640, 240}, -3, 1, 640L * 240},     // a negative radius counts as none
  };
  for (const auto& c : cases) {
    const auto strips = rounded_bottom_strips(c.rect, c.radius);
    EXPECT_EQ(strips.size(), c.strips) << c.rect.width << "x" << c.rect.height << " r" << c.radius;
    EXPECT_GE(area(strips), c.area) << c.rect.width << "x" << c.rect.height << " r" << c.radius;
    for (const auto& s : strips) {
      EXPECT_GE(s.x, c.rect.x);
      EXPECT_LE(s.x + s.width, c.rect.x + c.rect.width);
      EXPECT_GE(s.y, c.rect.y);
      EXPECT_LE(s.y + s.height, c.rect.y + c.rect.height);
    }
  }
  EXPECT_TRUE(rounded_bottom_strips({0, 0, 0, 10}, 4).empty());
  EXPECT_TRUE(rounded_bottom_strips({0, 0, 10, 0}, 4).empty());
}

TEST(RoundedStrips, ACapsuleIsCutAtBothEndsAlike) {
  // The pill's resting dash: 46 x 10, its ends half circles of 5.
  const Rect dash{237, 158, 46, 10};
  const auto strips = rounded_strips(dash, 5, 5);
  ASSERT_EQ(strips.size(), 10u) << "five rows of corners above, none straight, five below";
  for (std::size_t i = 0; i < strips.size(); ++i) {
    const Rect& s = strips[i];
    const Rect& mirror = strips[strips.size() - 1 - i];
    EXPECT_EQ(s.y, 158 + int(i));
    EXPECT_EQ(s.height, 1);
    EXPECT_EQ(s.x, mirror.x) << "row " << i << " and its mirror below";
    EXPECT_EQ(s.width, mirror.width);
    EXPECT_EQ(s.x - 237, 283 - (s.x + s.width)) << i;
  }
  EXPECT_GT(strips[0].x, 237) << "the top corners are cut";
  EXPECT_EQ(strips[4].x, 237) << "the middle rows reach the ends";
  // Radii that do not fit the height together are shrunk in proportion; none leaves the rectangle.
  const auto tall = rounded_strips({0, 0, 100, 10}, 10, 10);
  long rows = 0;
  for (const auto& s : tall) rows += s.height;
  EXPECT_EQ(rows, 10);
  EXPECT_EQ(area(rounded_strips({0, 0, 50, 30}, 0, 0)), 50L * 30);
  EXPECT_EQ(area(rounded_strips({0, 0, 50, 30}, 0, 14)), area(rounded_bottom_strips({0, 0, 50, 30}, 14)));
}

}  // namespace
