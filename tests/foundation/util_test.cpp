/*
 * Runs small text, id and clock helpers on fixed inputs and compares their whole results. The
 * tests stand alone, except that the id test relies on a counter that lives as long as the
 * process.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/foundation/translate.h"
#include "app/foundation/util.h"

namespace {

TEST(FormatUtcIso, KnownDates) {
  struct Case {
    uint64_t secs;
    const char* text;
  };
  // 951782400 and 951868800 are 86,400 s apart, so 2000 has to keep its 29 February although it is
  // a century year. The last value is the final second with a four-digit year.
  for (const Case c : {Case{0, "1970-01-01T00:00:00Z"}, Case{951782400, "2000-02-29T00:00:00Z"},
                       Case{951868800, "2000-03-01T00:00:00Z"}, Case{4102444800, "2100-01-01T00:00:00Z"},
                       Case{253402300799, "9999-12-31T23:59:59Z"}})
    EXPECT_EQ(format_utc_iso(c.secs), c.text);
}

TEST(Encoders, Base64PaddingAndHex) {
  struct Case {
    std::string in, b64;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foobar", "Zm9vYmFy"}, Case{std::string("\xff\xfe\x00", 3), "//4A"}})
    EXPECT_EQ(base64_encode(c.in), c.b64) << c.in;
  EXPECT_EQ(hex_encode(std::string("\x00\xab", 2)), "00ab");
  EXPECT_EQ(hex_encode(""), "");
}

TEST(UniqueIds, ShapeAndNoRepeatsInTheSameTick) {
  // Has to be the first id made in this process, since the pattern wants a counter of 0.
  const std::string first = new_unique_id();
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d+00-0)"))) << first;
  std::set<std::string> seen{first};
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(new_unique_id()).second);
  const std::string later = new_unique_id();
  EXPECT_TRUE(later.ends_with("-3e9")) << later;  // counter 1001 in hex
}

TEST(Clocks, SecondsAndMillisAgree) {
  const uint64_t ms = now_millis();
  const uint64_t s = unix_now_secs();
  EXPECT_GT(s, 1'700'000'000u);
  EXPECT_LE(ms / 1000 - s, 1u);
}

TEST(Placeholders, FilledByNameOthersKept) {
  EXPECT_EQ(fill_placeholders("Network error: {error}", {{"error", "reset"}}), "Network error: reset");
  // Inserted text is not scanned again: {b} becomes {c} and stays that way. A brace that is never
  // closed is kept.
  EXPECT_EQ(fill_placeholders("{a}{b} {c} {", {{"a", "1"}, {"b", "{c}"}}), "1{c} {c} {");
}

}  // namespace
