// The island's diff reaching the one phone that asked: the parts and their limits, the cleaned
// name and kinds, and what happens to a phone without the capability or with a full queue.
#include <gtest/gtest.h>

#include "app/phone_link/diffs.h"
#include "app/phone_link/hub.h"
#include "tests/phone_link/hub_phone.h"

namespace {

using test::FakePhone;

// Texts are numbered ("x0", "x1", ...) so that a test can check their order across parts; kinds
// alternate, starting with "-". The name has directories, which must not reach the phone.
DiffIn diff_of(std::size_t n, const std::string& text = "x") {
  DiffIn diff{.pill_id = "P", .file_id = 7, .name = "src/app/main.cpp", .added = 3, .removed = 1};
  for (std::size_t i = 0; i < n; ++i) diff.lines.push_back({i % 2 ? "+" : "-", text + std::to_string(i)});
  return diff;
}

struct DiffFixture : ::testing::Test {
  PhoneHub hub;
  void join(FakePhone& phone, bool diffs = true) {
    // Keeps the subscription in the phone: its conn addresses the diffs, and its dropped flag
    // tells when the hub has let the phone go.
    phone.sub = hub.hub_subscribe(phone.queue->sender(), 0, PhoneCaps{.diffs = diffs});
    phone.drain();  // the sessions line of the catch-up
  }
};

TEST_F(DiffFixture, PartsOfAHundredUpToTwoHundredLines) {
  // An empty diff still sends one part, so the phone gets an answer. With 201 lines the last is
  // left out, and `truncated` is set in both parts, not only in the final one.
  const struct {
    std::size_t lines;
    std::vector<std::size_t> parts;
    bool truncated;
  } cases[] = {{0, {0}, false}, {100, {100}, false}, {101, {100, 1}, false}, {200, {100, 100}, false}, {201, {100, 100}, true}};
  FakePhone phone;
  join(phone);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    hub.hub_send_diff(phone.sub.conn, diff_of(c.lines));
    const auto lines = phone.drain();
    ASSERT_EQ(lines.size(), c.parts.size());
    // Runs on across the parts: the second part of a 101-line diff must begin with "x100".
    std::size_t seen = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Json line = Json::parse(lines[i]);
      std::vector<std::string> keys;
      for (const auto& [key, value] : line.items()) keys.push_back(key);
      // Compares the order of the keys as well as their names.
      EXPECT_EQ(keys, (std::vector<std::string>{"type", "pillId", "fileId", "name", "added", "removed", "tooLarge", "gone",
                                                "truncated", "part", "parts", "lines"}));
      // Numbered from 0, while `parts` is the total: two parts are 0 and 1 of 2.
      EXPECT_EQ(line["part"], i);
      EXPECT_EQ(line["parts"], c.parts.size());
      EXPECT_EQ(line["truncated"], c.truncated);
      EXPECT_EQ(line["name"], "main.cpp");
      ASSERT_EQ(line["lines"].size(), c.parts[i]);
      for (const auto& pair : line["lines"]) EXPECT_EQ(pair[1], "x" + std::to_string(seen++));
    }
  }
  hub.hub_send_diff(phone.sub.conn, diff_of(0));
  EXPECT_EQ(phone.drain(), std::vector<std::string>{
                               R"({"type":"diff","pillId":"P","fileId":7,"name":"main.cpp","added":3,"removed":1,"tooLarge":false,"gone":false,"truncated":false,"part":0,"parts":1,"lines":[]})"});
}

TEST_F(DiffFixture, KindsTextsPillAndNameAreCut) {
  FakePhone phone;
  join(phone);
  DiffIn diff{.pill_id = std::string(65, 'p')};
  // Only "@", "+", "-" and " " are known kinds; anything else, including "++" and an empty one, is
  // sent as " ". The last two texts are 401 characters long and lose the last one, which in the
  // second is a two-byte character that must go whole.
  diff.lines = {{"@", "@@ 12"}, {"+", "a"}, {"-", "b"}, {" ", "c"}, {"x", "d"}, {"++", "e"}, {"", "f"},
                {"+", std::string(401, 'z')}, {"+", std::string(400, 'a') + "\xC3\xA9"}};
  hub.hub_send_diff(phone.sub.conn, diff);
  const Json line = Json::parse(phone.drain().at(0));
  EXPECT_EQ(line["pillId"], std::string(64, 'p'));
  std::vector<std::string> kinds;
  for (const auto& pair : line["lines"]) kinds.push_back(pair[0]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"@", "+", "-", " ", " ", " ", " ", "+", "+"}));
  EXPECT_EQ(line["lines"][7][1], std::string(400, 'z'));
  EXPECT_EQ(line["lines"][8][1], std::string(400, 'a'));

  const struct {
    const char* name;
    const char* cleaned;
  } names[] = {{"src/app/x.ts", "x.ts"}, {"C:\\work\\y.rs", "y.rs"}, {"dir/sub/", "sub"}, {"   ", ""},
               {"///", ""},           {"a\tb.txt", "ab.txt"}};
  // Both kinds of slash separate, trailing ones are ignored, and control characters are removed. A
  // name with nothing left is sent empty, and the diff still goes out.
  for (const auto& n : names) {
    hub.hub_send_diff(phone.sub.conn, DiffIn{.name = n.name, .gone = true});
    const Json sent = Json::parse(phone.drain().at(0));
    EXPECT_EQ(sent["name"], n.cleaned) << n.name;
    EXPECT_EQ(sent["gone"], true);
  }
  hub.hub_send_diff(phone.sub.conn, DiffIn{.name = std::string(100, 'n')});
  EXPECT_EQ(Json::parse(phone.drain().at(0))["name"], std::string(80, 'n'));
}

TEST_F(DiffFixture, APartNeverReachesTheRelaysLineLimit) {
  FakePhone phone;
  join(phone);
  // A hundred texts of 400 four-byte characters would make a part of about 160 KB: that part's
  // texts are cut to 200, then 100 characters (about 41 KB); the next part keeps its 400.
  std::string emoji;
  // 400 characters, 1,600 bytes; a hundred of them make 160,000.
  for (int k = 0; k < 400; ++k) emoji += "\xF0\x9F\x98\x80";
  DiffIn wide;
  for (int i = 0; i < 100; ++i) wide.lines.push_back({"+", emoji});
  wide.lines.push_back({"-", std::string(400, 'a')});
  hub.hub_send_diff(phone.sub.conn, wide);
  const auto lines = phone.drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LT(lines[0].size(), kDiffPartBytes);
  const Json first = Json::parse(lines[0]);
  ASSERT_EQ(first["lines"].size(), 100u);
  // substr counts bytes: 400 of them are 100 four-byte characters.
  for (const auto& pair : first["lines"]) EXPECT_EQ(pair[1], emoji.substr(0, 400));
  EXPECT_EQ(Json::parse(lines[1])["lines"][0][1], std::string(400, 'a'));
}

TEST_F(DiffFixture, OnlyThePhoneWithThatConnectionAndDiffsGetsIt) {
  FakePhone asking, other, without;
  join(asking);
  join(other);
  join(without, false);
  hub.hub_send_diff(asking.sub.conn, diff_of(3));
  EXPECT_EQ(asking.drain().size(), 1u);
  EXPECT_TRUE(other.drain().empty());
  // A phone without the capability and an unknown connection are both passed over silently.
  // Nothing goes to another phone instead, and no phone is dropped for it: three remain.
  hub.hub_send_diff(without.sub.conn, diff_of(3));
  hub.hub_send_diff(999, diff_of(3));
  EXPECT_TRUE(without.drain().empty());
  EXPECT_TRUE(other.drain().empty());
  EXPECT_EQ(hub.phone_count(), 3u);
}

TEST_F(DiffFixture, AFullQueueTakesTheFirstPartThenDropsThePhone) {
  FakePhone phone;
  join(phone);
  const auto filler = std::make_shared<const std::string>("{}");
  while (phone.queue->size() < kOutgoingQueueItems - 1) (void)phone.own->try_push(OutgoingItem::line(filler));
  // 150 lines make two parts, but the queue has one place left. The first part takes it and the
  // second doesn't fit.
  hub.hub_send_diff(phone.sub.conn, diff_of(150));
  const auto lines = phone.drain();
  // The filler plus one part. What was queued before the drop can still be read.
  ASSERT_EQ(lines.size(), kOutgoingQueueItems);
  EXPECT_EQ(Json::parse(lines.back())["part"], 0);
  // The phone is marked as dropped and leaves the hub's count, instead of staying on with half a
  // diff.
  EXPECT_TRUE(phone.sub.dropped->load());
  EXPECT_EQ(hub.phone_count(), 0u);
}

}  // namespace
