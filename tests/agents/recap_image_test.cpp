/*
 * Checks how a picture sent as base64 text is decoded, recognised as a PNG and written under a
 * free name, and how its folder is opened afterwards. The save takes the first folder that exists
 * of Pictures, Downloads and the home folder, so the tests steer it by creating folders in a
 * temporary home. Revealing depends on an earlier save and does nothing without one. The fixture
 * manages a default recap store for each test and releases it at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/agents/recap_image.h"
#include "app/agents/recap_store.h"
#include "app/foundation/util.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

// The eight bytes of the PNG signature and then plain text: the save accepts this, so it goes by
// the signature and does not decode the picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the picture";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "jfif data here";

class RecapImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removed so that a value set on the machine running the tests cannot influence where pictures
    // go.
    env.set("OneDrive", std::nullopt);
    manage_recap_store(recap::Store{});
  }
  void TearDown() override { unmanage_recap_store(); }
  test::TempEnv env;
};

TEST(RecapBase64, DecodesTheStandardAlphabetLeniently) {
  EXPECT_EQ(decode_recap_base64("aGVsbG8="), "hello");
  // Line breaks are skipped and the closing padding may be left out.
  EXPECT_EQ(decode_recap_base64("aGVs\r\nbG8"), "hello");
  EXPECT_EQ(decode_recap_base64("aGVsbG8=\r\n="), "hello");
  EXPECT_EQ(decode_recap_base64(""), "");
  // A space, the URL-safe dash and a letter after the padding each make the whole text invalid, so
  // the result is empty rather than cut short.
  EXPECT_FALSE(decode_recap_base64("aGVs bG8=").has_value());
  EXPECT_FALSE(decode_recap_base64("aGVs-G8=").has_value());
  EXPECT_FALSE(decode_recap_base64("aGVsbG8=A").has_value());
}

TEST_F(RecapImageTest, SavesUnderFreeNamesAndNeverOverwrites) {
  std::filesystem::create_directories(env.home() / "Pictures");
  const std::string data = "data:image/png;base64," + base64_encode(kPng);
  auto first = recap_save_png(data, "2026-12-14");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->get<std::string>(), (env.home() / "Pictures" / "Nubix weekly recap 2026-12-14.png").string());
  // The same picture without the data URL prefix: both forms are accepted, and the taken name gets
  // " (2)".
  auto second = recap_save_png(base64_encode(kPng), "2026-12-14");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get<std::string>(), (env.home() / "Pictures" / "Nubix weekly recap 2026-12-14 (2).png").string());
  EXPECT_EQ(test::read_file(first->get<std::string>()), kPng);
  EXPECT_EQ(test::read_file(second->get<std::string>()), kPng);

  // Any other week form gives the plain base name, with its own numbering.
  const std::pair<const char*, const char*> plain[] = {
      {"", "Nubix weekly recap.png"}, {"2026-1-14", "Nubix weekly recap (2).png"}, {"this week", "Nubix weekly recap (3).png"}};
  // The three weeks share one base name and one numbering, so the expected names depend on this
  // order. "2026-1-14" does not count as a week because its month has one digit.
  for (const auto& [week, name] : plain) {
    auto other = recap_save_png(base64_encode(kPng), week);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(std::filesystem::path(other->get<std::string>()).filename().string(), name) << week;
  }

  // A line-broken body is accepted too.
  std::string broken = base64_encode(kPng);
  broken.insert(8, "\r\n");
  EXPECT_TRUE(recap_save_png(broken, "").has_value());
}

TEST_F(RecapImageTest, RefusesWhatIsNotAPngAndFallsBackToDownloadsThenHome) {
  // Neither Pictures nor Downloads: the home folder.
  auto home = recap_save_png(base64_encode(kPng), "2026-12-14");
  ASSERT_TRUE(home.has_value()) << home.error();
  EXPECT_EQ(std::filesystem::path(home->get<std::string>()), env.home() / "Nubix weekly recap 2026-12-14.png");
  std::filesystem::create_directories(env.home() / "Downloads");
  EXPECT_EQ(recap_save_png(base64_encode(kJpeg), "").error(), "The image could not be read.");
  EXPECT_EQ(recap_save_png("not base64!", "").error(), "The image could not be read.");
  // Four bytes, only half of the signature: a body too short to compare is refused as unreadable.
  EXPECT_EQ(recap_save_png(base64_encode("\x89PNG"), "").error(), "The image could not be read.");
  // One character above the limit. The text is made of valid base64 letters, and the different
  // message shows that the size is judged before the content.
  EXPECT_EQ(recap_save_png(std::string(kMaxRecapImageText + 1, 'A'), "").error(), "The image is too large.");
  auto saved = recap_save_png(base64_encode(kPng), "2026-12-14");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(std::filesystem::path(saved->get<std::string>()).parent_path(), env.home() / "Downloads");

  // A folder the file cannot be created in: the error carries the system's text.
  std::filesystem::create_directories(env.home() / "Pictures" / "Nubix weekly recap.png");
  // Pictures now exists and is chosen before Downloads. With the plain name and the numbers 2 to
  // 999 all taken by folders, the save runs out of names and gives up.
  for (int n = 2; n <= 999; ++n)
    std::filesystem::create_directories(env.home() / "Pictures" / ("Nubix weekly recap (" + std::to_string(n) + ").png"));
  EXPECT_EQ(recap_save_png(base64_encode(kPng), "").error(), "Could not save the image: too many recap images with this name");
}

TEST_F(RecapImageTest, RevealOpensTheFolderOfTheLastPicture) {
  const auto bin = env.root() / "bin";
  const auto record = env.root() / "opened.txt";
  // A script that writes its arguments, one per line, to the record file. Its folder comes first
  // in PATH, so it is found before a real xdg-open.
  test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  env.set("PATH", bin.string() + ":/usr/bin:/bin");

  EXPECT_EQ(*recap_reveal_saved(), Json(nullptr));  // before any save: nothing
  // Time for an opener started by mistake to leave its record, since its absence cannot be waited
  // for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(record));

  std::filesystem::create_directories(env.home() / "Pictures");
  ASSERT_TRUE(recap_save_png(base64_encode(kPng), "2026-12-14").has_value());
  EXPECT_EQ(*recap_reveal_saved(), Json(nullptr));
  // Waits for content and not just for the file, because the shell creates the file empty before
  // printf writes to it.
  EXPECT_TRUE(test::eventually([&] { return !test::read_file(record).empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(test::read_file(record), (env.home() / "Pictures").string() + "\n");
}

}  // namespace
