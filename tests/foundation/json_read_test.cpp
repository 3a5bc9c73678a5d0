#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "app/foundation/json_read.h"

namespace {

std::string nested(int depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Whatever Json::parse accepts within the limits, read_json gives back the same value: members in
// the order they came, a repeated key in its first place with its last value.
TEST(ReadJson, GivesWhatTheParserGives) {
  const char* documents[] = {
      R"({"z":1,"a":[true,null,-2,3.5,"x"],"m":{"b":1,"a":{}}})",
      R"({"k":1,"b":2,"k":3})",
      R"({"a":{"x":1,"y":2,"x":[1]},"a":{"x":2}})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"a":10,"j":11,"i":12})",
      R"([{"a":1,"a":2},{"b":3}])",
      "  \"text \\u00e9\\ud83d\\ude00\"  ",
      "18446744073709551615",
      "-9223372036854775808",
      "[]",
      "{}",
  };
  for (const char* text : documents) {
    auto read = read_json(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(read->dump(), Json::parse(text).dump()) << text;
  }
}

// A refusal says where the text stopped making sense: line and column for a person, the byte for
// a log.
TEST(ReadJson, RefusesWhatIsNotJsonSayingWhere) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "line 1, column 1 (byte 0)"},
      {"{", "line 1, column 2 (byte 1)"},
      {"{\"a\":}", "line 1, column 6 (byte 5)"},
      {"[1,]", "line 1, column 4 (byte 3)"},
      {"nul", "line 1, column 1 (byte 0)"},
      {"{\"a\":1} x", "line 1, column 9 (byte 8)"},
      {"{\n  \"a\": tru\n}", "line 2, column 8 (byte 9)"},
      {"\"\\ud800\"", "line 1, column 8 (byte 7)"},
      {"\"ab\xff\"", "line 1, column 4 (byte 3)"},
      {"[1]\n\n  ]", "line 3, column 3 (byte 7)"},
  };
  for (const auto& [text, where] : cases) {
    auto read = read_json(text);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().starts_with("parse error at " + where + ": ")) << text << ": " << read.error();
    EXPECT_TRUE(read_json_or_discarded(text).is_discarded());
  }
}

// Exactly what the JSON library accepts, with the same types: a table of the grammar's corners.
TEST(ReadJson, AcceptsAndRefusesAsTheLibraryDoes) {
  const std::string accepted[] = {
      "0", "-0", "-0.0", "0.5e-3", "1E+2", "12.5E2", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890", "1e-400", "4.9e-324",
      "1.7976931348623157e308", "\"\\u0000\\u001f\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\uD83D\\uDE00\\udbff\\udfff\"",
      "\"\x7f \xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf\"",
      "\xef\xbb\xbf{\"a\":1}", " \t\r\n[ true , false , null ] \n", "{\"\":\"\"}",
  };
  for (const std::string& text : accepted) {
    auto read = read_json(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    const Json expected = Json::parse(text);
    EXPECT_EQ(read->type(), expected.type()) << text;
    EXPECT_EQ(read->dump(), expected.dump()) << text;
  }
  const std::string refused[] = {
      "01", "-", "+1", "1.", ".5", "1e", "1e+", "-01", "1e400", "-1e400", "0x10", "NaN", "Infinity", "tru", "nulll",
      "\"\\u12\"", "\"\\x41\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800x\"", "\"a\tb\"", "\"a\nb\"",
      "\"\xc0\xaf\"", "\"\xc1\xbf\"", "\"\xe0\x80\x80\"", "\"\xed\xa0\x80\"", "\"\xf0\x80\x80\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"", "\"\x80\"", "\"\xc3\"", "\"\xe2\x82\"", "\xef\xbb{}", " \xef\xbb\xbf{}", "{\"a\" 1}", "{\"a\":1,}",
      "{a:1}", "[1 2]", "{\"a\":1 \"b\":2}", "[}", "{]", "'a'", "[1]]", "{} {}", "// c\n1",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(read_json(text)) << text;
    EXPECT_TRUE(Json::parse(text, nullptr, false).is_discarded()) << text;
  }
  // The library ends a text at a NUL byte and ignores the rest; the reader refuses it.
  for (const std::string& text : {std::string("{\"a\":1}\0{\"b\"", 12), std::string("1\0", 2), std::string("\"a\0b\"", 5)})
    EXPECT_FALSE(read_json(text)) << text;
}

// Strings are copied in runs of eight bytes: a quote, an escape, a control character or a UTF-8
// sequence in any place of such a run, and at the end of the text, is still seen.
TEST(ReadJson, StringsReadAlikeWhereverTheirSpecialBytesFall) {
  const std::string specials[] = {"\\\"", "\\\\", "\\n", "\\u00e9", "\xc3\xa9", "\xf0\x9f\x98\x80", "\\ud83d\\ude00"};
  for (size_t before = 0; before < 18; ++before) {
    for (const std::string& special : specials) {
      const std::string text = "[\"" + std::string(before, 'a') + special + std::string(17 - before, 'b') + "\"]";
      auto read = read_json(text);
      ASSERT_TRUE(read) << text << ": " << read.error();
      EXPECT_EQ(*read, Json::parse(text)) << text;
    }
    for (const char* bad : {"\x01", "\x1f", "\xff", "\xc3", "\n"}) {
      const std::string text = "\"" + std::string(before, 'a') + bad + std::string(17 - before, 'b') + "\"";
      EXPECT_FALSE(read_json(text)) << before << " " << int(static_cast<unsigned char>(bad[0]));
    }
    const std::string open = "\"" + std::string(before, 'a');
    EXPECT_FALSE(read_json(open)) << open;
  }
}

TEST(ReadJson, NestingStopsAt128LevelsWhateverTheDepth) {
  EXPECT_TRUE(read_json(nested(128)));
  EXPECT_TRUE(read_json(R"({"a":)" + nested(127) + "}"));
  for (int depth : {129, 5'000, 100'000, 1'000'000}) {
    auto read = read_json(nested(depth));
    ASSERT_FALSE(read) << depth;
    EXPECT_EQ(read.error(), kJsonTooDeep);
  }
  // Objects count like arrays; the depth is that of the deepest value, not of the document's length.
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += R"({"k":)";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(read_json(objects).error(), kJsonTooDeep);
  std::string wide = "[";
  for (int i = 0; i < 10'000; ++i) wide += nested(100) + ",";
  wide += "1]";
  EXPECT_TRUE(read_json(wide));
}

TEST(ReadJson, ManyKeysKeepTheirOrder) {
  // The order-keeping object would look up each of these on insert.
  std::string text = "{";
  for (int i = 100'000; i > 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i > 1 ? "," : "");
  text += "}";
  auto read = read_json(text);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 100'000u);
  EXPECT_EQ(read->begin().key(), "k100000");
  EXPECT_EQ(std::prev(read->end()).key(), "k1");
  EXPECT_EQ(read->at("k500"), 500);

  // The same key 50,000 times: one member, the last value.
  std::string same = "{";
  for (int i = 0; i < 50'000; ++i) same += "\"k\":" + std::to_string(i) + ",";
  same += "\"z\":0}";
  auto collapsed = read_json(same);
  ASSERT_TRUE(collapsed);
  EXPECT_EQ(collapsed->dump(), R"({"k":49999,"z":0})");
}

TEST(ReadJson, RepeatsCanBeRefused) {
  const JsonReadOptions strict{.refuse_duplicates = true};
  EXPECT_TRUE(read_json(R"({"a":{"b":1},"b":{"a":1}})", strict));
  for (auto [text, key] : {std::pair{R"({"a":1,"a":2})", "a"}, std::pair{R"([{"x":{"q":1,"r":2,"q":3}}])", "q"}}) {
    auto read = read_json(text, strict);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), std::string("duplicate member \"") + key + "\"");
  }
}

}  // namespace
