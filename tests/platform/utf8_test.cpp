#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                       // a cut sequence is one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xC0\xAF", r + r},                   // overlong lead bytes are invalid alone
      {"\xED\xA0\x80", r + r + r},           // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},   // beyond U+10FFFF
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::utf8_lossy(c.in), c.out);
}

TEST(CutUtf16Units, CountsSurrogatePairsAsTwo) {
  const std::string smile = "\xF0\x9F\x98\x80";
  EXPECT_EQ(platform::cut_utf16_units(std::string(600, 'x'), 511), std::string(511, 'x'));
  EXPECT_EQ(platform::cut_utf16_units("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(platform::cut_utf16_units("ab" + smile, 4), "ab" + smile);
  // A pair that finds one unit left leaves half a character, which reads as U+FFFD.
  EXPECT_EQ(platform::cut_utf16_units("ab" + smile, 3), "ab\xEF\xBF\xBD");
  EXPECT_EQ(platform::cut_utf16_units("", 5), "");
}

}  // namespace
