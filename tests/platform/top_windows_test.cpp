/*
 * Checks, on hand-made facts and without a display, which windows platform::select_top_windows
 * keeps and how it tidies their titles.
 */
#include <gtest/gtest.h>

#include "platform/top_windows.h"

namespace {

TEST(SelectTopWindows, KeepsVisibleUnownedTitledWindowsInOrder) {
  using platform::WindowFacts;
  // Handles 2, 3 and 4 each break one condition and drop out. Handle 6 stays although its pid is
  // 0.
  const std::vector<WindowFacts> facts{
      {.handle = 1, .visible = true, .pid = 10, .title = "Terminal"},
      {.handle = 2, .visible = false, .pid = 11, .title = "hidden"},
      {.handle = 3, .visible = true, .has_owner = true, .pid = 12, .title = "dialog"},
      {.handle = 4, .visible = true, .pid = 13, .title = ""},
      {.handle = 5, .visible = true, .pid = 14, .title = std::string(600, 't')},
      {.handle = 6, .visible = true, .pid = 0, .title = "bad \xFF byte"},
  };
  const auto got = platform::select_top_windows(facts);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].handle, 1u);
  EXPECT_EQ(got[0].pid, 10u);
  EXPECT_EQ(got[0].title, "Terminal");
  EXPECT_EQ(got[1].handle, 5u);
  // The 600-character title is cut to 511, and below the invalid byte becomes U+FFFD.
  EXPECT_EQ(got[1].title, std::string(511, 't'));
  EXPECT_EQ(got[2].title, "bad \xEF\xBF\xBD byte");
}

}  // namespace
