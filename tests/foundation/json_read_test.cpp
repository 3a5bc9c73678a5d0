#include <gtest/gtest.h>

#include <string>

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

TEST(ReadJson, RefusesWhatIsNotJsonWithTheParsersWords) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} x", "\"\\ud800\"", "\"\xff\""}) {
    auto read = read_json(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find("parse error"), std::string::npos) << read.error();
    EXPECT_TRUE(read_json_or_discarded(text).is_discarded());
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
