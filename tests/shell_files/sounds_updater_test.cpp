/*
 * Checks custom sound lookup, the updater's stored consent and the release helpers, mostly against
 * real files in a temporary environment. Sound tests fill the sounds folder and ask which file
 * wins. Updater tests drive the state functions and compare three views of the result: the
 * returned status, update.json and the log. The updater keeps its state in memory between calls,
 * so tests create TempEnv first and then reset that state; otherwise answers from an earlier
 * test's folder could leak in.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "app/shell/custom_sounds.h"
#include "app/foundation/github_release.h"
#include "app/foundation/paths.h"
#include "app/shell/updater.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/failing_folder.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

TEST(CustomSounds, ExtensionOrderSizeLimitsAndNames) {
  test::TempEnv env;
  const fs::path dir = sounds_dir();
  test::write_file(dir / "pop.mp3", "mp3");
  test::write_file(dir / "pop.wav", "wav");
  // At nine million bytes the mp3 is passed over and the search moves on to the ogg; `hover` has
  // no second file, so it ends with nothing.
  test::write_file(dir / "gulp.mp3", std::string(9'000'000, 'x'));
  test::write_file(dir / "gulp.ogg", std::string(20'000, 'o'));
  test::write_file(dir / "hover.mp3", std::string(9'000'000, 'x'));
  // An empty file does not count as a sound, and neither does the directory named wink.wav, which
  // must not hide wink.caf.
  test::write_file(dir / "tick.wav", "");
  fs::create_directories(dir / "wink.wav");
  test::write_file(dir / "wink.caf", "caf");
  test::write_file(dir / "Pop.wav", "capital");

  EXPECT_EQ(find_custom_sound(dir, "pop")->filename(), "pop.wav");
  EXPECT_EQ(find_custom_sound(dir, "gulp")->filename(), "gulp.ogg");
  EXPECT_FALSE(find_custom_sound(dir, "hover"));
  EXPECT_FALSE(find_custom_sound(dir, "tick"));
  EXPECT_EQ(find_custom_sound(dir, "wink")->filename(), "wink.caf");
  // Pop.wav exists, so "Pop" is refused for its capital and not for want of a file. The last name
  // is 33 letters long.
  for (const char* bad : {"Pop", "pop2", "po-p", "", "../pop", "abcdefghijklmnopqrstuvwxyzabcdefg"})
    EXPECT_FALSE(find_custom_sound(dir, bad)) << bad;

  // The answer keeps the order and the repeats of the request and drops names without a usable
  // sound.
  EXPECT_EQ(custom_sounds({"pop", "gulp", "pop", "hover", "Pop"}),
            (std::vector<std::string>{"pop", "gulp", "pop"}));
  // Returns the file's content, here that of the preferred pop.wav, not its path.
  EXPECT_EQ(custom_sound("pop").value(), "wav");
  EXPECT_EQ(custom_sound("finish").error(), "no custom sound for finish");
}

TEST(CustomSounds, ReloadBroadcastsToEveryWindow) {
  auto emitter = std::make_shared<test::RecordingEmitter>();
  set_event_emitter(emitter);
  reload_sounds();
  // Detached before the assertions, since a failing ASSERT leaves the test at once and would keep
  // the emitter installed.
  set_event_emitter(nullptr);
  ASSERT_EQ(emitter->events().size(), 1u);
  EXPECT_EQ(emitter->events()[0].label, "*");
  EXPECT_EQ(emitter->events()[0].event, "sounds-changed");
  EXPECT_EQ(emitter->events()[0].payload, nullptr);
}

std::string log_text() { return test::read_file(local_data_dir() / "nubix.log"); }

TEST(Updater, StatusConsentAndItsFile) {
  test::TempEnv env;
  reset_update_state();
  // Compared as text, so key order counts too, and a new current version has to be entered here.
  EXPECT_EQ(update_status().dump(),
            R"({"consent":null,"current":"0.5.9","latest":null,"canInstall":false,"phase":{"kind":"idle"},)"
            R"("check":"none","platform":"linux"})");
  auto emitter = std::make_shared<test::RecordingEmitter>();
  set_event_emitter(emitter);
  update_set_consent(false);
  EXPECT_EQ(test::read_file(data_dir() / "update.json"),
            R"({"consent":false,"lastCheck":null,"snoozedVersion":null,"snoozedAt":null,"askedAt":null})");
  update_set_consent(true);
  ASSERT_EQ(emitter->named("update-status").size(), 2u);
  EXPECT_EQ(emitter->named("update-status")[1].payload["consent"], true);
  // Giving consent starts the check on its own time, so the log is polled for up to 100 × 10 ms.
  for (int i = 0; i < 100 && log_text().find("check skipped") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string log = log_text();
  EXPECT_NE(log.find("update: check skipped in this fork"), std::string::npos);
  // First and last occurrence coincide, so the line was logged once; the check above rules out
  // both being npos.
  EXPECT_EQ(log.find("update: check skipped in this fork"), log.rfind("update: check skipped in this fork"));

  // Only "ask" records a time; other kinds leave asked_at unset.
  update_shown("announce");
  update_shown("");
  EXPECT_FALSE(update_prefs().asked_at);
  update_shown("ask");
  EXPECT_TRUE(update_prefs().asked_at);
  // Matches just the leading digit, enough to show that null was replaced by a number.
  EXPECT_NE(test::read_file(data_dir() / "update.json").find("\"askedAt\":1"), std::string::npos);

  update_install();
  update_open_page();
  EXPECT_EQ(update_check(), update_status());
  EXPECT_NE(log_text().find("update: install refused in this fork"), std::string::npos);
  EXPECT_NE(log_text().find("update: no release page to open"), std::string::npos);
  set_event_emitter(nullptr);
  reset_update_state();
}

TEST(Updater, UnreadableFileMeansNothingKnownAndIsReplaced) {
  test::TempEnv env;
  reset_update_state();
  // Written after the reset and before the first status call, because that call is what reads the
  // file.
  test::write_file(data_dir() / "update.json", "{not json");
  EXPECT_EQ(update_status()["consent"], nullptr);
  update_set_consent(false);
  EXPECT_TRUE(Json::parse(test::read_file(data_dir() / "update.json"))["consent"] == false);
  // Drops the consent held in memory, so that the next file is read afresh. That file lacks
  // snoozedAt and askedAt, which must not spoil the fields it has.
  reset_update_state();

  test::write_file(data_dir() / "update.json", R"({"consent":true,"lastCheck":5,"snoozedVersion":"0.6.0"})");
  EXPECT_EQ(update_status()["consent"], true);
  EXPECT_EQ(update_prefs().snoozed_version, "0.6.0");
  EXPECT_EQ(update_prefs().last_check, 5u);
  reset_update_state();
}

// The user's choice that could not be saved is the answer; neither the file nor the choice in force
// changes.
TEST(Updater, AConsentThatCannotBeSavedIsTheAnswerAndChangesNothing) {
  test::TempEnv env;
  reset_update_state();
  ASSERT_TRUE(update_set_consent(false));
  const std::string before = test::read_file(data_dir() / "update.json");
  {
    test::ImmutableFolder frozen(data_dir());
    // Setting the immutable flag needs a privilege and a file system that supports it, so the test
    // is skipped where either is absent.
    if (!frozen.ready()) GTEST_SKIP() << "chattr +i is not possible here";
    auto refused = update_set_consent(true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("could not save update.json: ")) << refused.error();
    // The choice in memory may change only after the save has succeeded; the same holds for
    // asked_at below.
    EXPECT_EQ(update_prefs().consent, false);
    auto shown = update_shown("ask");
    ASSERT_FALSE(shown);
    EXPECT_FALSE(update_prefs().asked_at);
  }
  EXPECT_EQ(test::read_file(data_dir() / "update.json"), before);
  reset_update_state();
}

TEST(Updater, ALinkPlacedAtATemporaryNameIsNotWrittenThrough) {
  test::TempEnv env;
  reset_update_state();
  fs::create_directories(data_dir());
  const fs::path victim = env.root() / "victim";
  test::write_file(victim, "kept");
  const std::string pid = std::to_string(::getpid());
  // The names contain this process's id because the code under test runs in the same process. Both
  // point at `victim`, so a write that followed either link would overwrite "kept".
  const std::vector<fs::path> links = {data_dir() / ("update.json.nubix-" + pid),
                                       data_dir() / ("update.json.bravik-" + pid + "-0")};
  for (const fs::path& link : links) fs::create_symlink(victim, link);
  update_set_consent(false);
  EXPECT_EQ(test::read_file(victim), "kept");
  // Renaming a planted link into place would leave update.json itself a link, so this is checked
  // apart from the victim's content.
  EXPECT_FALSE(fs::is_symlink(data_dir() / "update.json"));
  EXPECT_TRUE(Json::parse(test::read_file(data_dir() / "update.json"))["consent"] == false);
  EXPECT_EQ(fs::status(data_dir() / "update.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  reset_update_state();
}

TEST(Updater, IconTintAndReleaseHelpers) {
  // Three pixels of four bytes, alpha last. White becomes the full tint 59, 130, 246, black stays
  // black, and alpha is carried over: 200, 255 and, at index 11, 10.
  const std::vector<uint8_t> px = {255, 255, 255, 200, 0, 0, 0, 255, 100, 100, 100, 10};
  const auto tinted = tint_update_icon(px);
  EXPECT_EQ(std::vector<uint8_t>(tinted.begin(), tinted.begin() + 8), (std::vector<uint8_t>{59, 130, 246, 200, 0, 0, 0, 255}));
  EXPECT_EQ(tinted[11], 10);
  EXPECT_EQ(tint_update_icon(px), tinted);  // from the plain icon each time

  // The whole host must match, whatever its case: a subdomain of githubusercontent.com passes but
  // the bare domain does not. Plain http, a longer host that merely begins with github.com, and a
  // user part before the host are refused.
  EXPECT_TRUE(is_github_url("https://github.com/owner/repo/releases"));
  EXPECT_TRUE(is_github_url("https://objects.GitHubUserContent.com/x"));
  EXPECT_FALSE(is_github_url("http://github.com/x"));
  EXPECT_FALSE(is_github_url("https://githubusercontent.com/x"));
  EXPECT_FALSE(is_github_url("https://github.com.evil.example/x"));
  EXPECT_FALSE(is_github_url("https://user@github.com/x"));

  auto a = parse_release_asset(Json::parse(R"({"name":"gw.zip","browser_download_url":"u","size":12,"digest":"sha256:ab"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 12u);
  EXPECT_EQ(a->digest, "sha256:ab");
  // A negative size becomes 0 and a missing digest is tolerated, whereas a name that is not a
  // string or a value that is not an object yields no asset.
  EXPECT_EQ(parse_release_asset(Json::parse(R"({"name":"n","browser_download_url":"u","size":-1})"))->size, 0u);
  EXPECT_FALSE(parse_release_asset(Json::parse(R"({"name":1,"browser_download_url":"u"})")));
  EXPECT_FALSE(parse_release_asset(Json::array()));
}

}  // namespace
