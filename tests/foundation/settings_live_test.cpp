#include <gtest/gtest.h>

#include <thread>

#include "app/foundation/paths.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// Records, at the moment of each broadcast, what settings.json holds and what the test's own
// trace says happened before, so the order of save, follow-up steps and broadcast is visible.
class FileWitness final : public EventEmitter {
 public:
  explicit FileWitness(std::vector<std::string>* trace) : trace_(trace) {}
  void emit_to(std::string_view, std::string_view, const Json&) override {}
  void emit_all(std::string_view event, const Json& payload) override {
    trace_->push_back("emit " + std::string(event));
    file_at_emit = test::read_file(settings_path());
    payloads.push_back(payload);
  }
  std::string file_at_emit;
  std::vector<Json> payloads;

 private:
  std::vector<std::string>* trace_;
};

class LiveSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { install_live_settings(default_settings()); }
  void TearDown() override { set_event_emitter(nullptr); }
  test::TempEnv env_;
};

TEST_F(LiveSettingsTest, OwnFieldChangeSavesBeforeItBroadcastsTheWholeRecord) {
  std::vector<std::string> trace;
  auto witness = std::make_shared<FileWitness>(&trace);
  set_event_emitter(witness);

  auto changed = change_own_settings([](Settings& s) {
    s.side = "edge-left";
    s.sideY = 310;
  });
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(changed->side, "edge-left");
  EXPECT_EQ(settings_snapshot(), *changed);
  ASSERT_EQ(witness->payloads.size(), 1u);
  EXPECT_EQ(witness->payloads[0], settings_to_value(*changed));
  EXPECT_EQ(witness->file_at_emit, settings_pretty_text(*changed).value());
}

TEST_F(LiveSettingsTest, SaveSettingsOrderReplacesSavesAppliesThenBroadcasts) {
  std::vector<std::string> trace;
  auto witness = std::make_shared<FileWitness>(&trace);
  set_event_emitter(witness);
  change_own_settings([](Settings& s) { s.phoneLink = true; });
  trace.clear();

  Settings from_page;
  from_page.language = "de";
  from_page.phoneLink = false;
  bool old_phone_link = false;
  auto saved = replace_settings(
      [&](const Settings& old) {
        old_phone_link = old.phoneLink;
        Settings keep = from_page;
        keep.phoneLink = old.phoneLink;  // a protected field stays
        return keep;
      },
      [&](const Settings& copy) {
        trace.push_back("apply " + copy.language + " file=" +
                        (test::read_file(settings_path()) == settings_pretty_text(copy).value() ? "new" : "old"));
      });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_TRUE(old_phone_link);
  EXPECT_EQ(trace, (std::vector<std::string>{"apply de file=new", "emit settings-changed"}));
  EXPECT_EQ(settings_snapshot().language, "de");
  EXPECT_TRUE(settings_snapshot().phoneLink);
  EXPECT_EQ(witness->payloads.back()["phoneLink"], true);
}

TEST_F(LiveSettingsTest, FailedSaveIsReportedButTheChangeStaysAndIsBroadcast) {
  auto recorder = std::make_shared<test::RecordingEmitter>();
  set_event_emitter(recorder);
  test::write_file(data_dir(), "a file where the product folder goes");

  auto own = change_own_settings([](Settings& s) { s.hooksInstalled = true; });
  EXPECT_FALSE(own.has_value());
  auto replaced = replace_settings([](const Settings& old) {
    Settings next = old;
    next.model = "other";
    return next;
  });
  EXPECT_FALSE(replaced.has_value());
  auto quiet = change_settings_quietly([](Settings& s) { s.desktopMochi.onDesktop = true; });
  EXPECT_FALSE(quiet.has_value());

  const Settings live = settings_snapshot();
  EXPECT_TRUE(live.hooksInstalled);
  EXPECT_EQ(live.model, "other");
  EXPECT_TRUE(live.desktopMochi.onDesktop);
  auto events = recorder->named("settings-changed");
  ASSERT_EQ(events.size(), 2u);  // the desktop pet's change is not broadcast
  EXPECT_EQ(events[0].label, "*");
  EXPECT_EQ(events[1].payload["model"], "other");
}

TEST_F(LiveSettingsTest, DesktopPetChangeIsSavedWithoutBroadcast) {
  auto recorder = std::make_shared<test::RecordingEmitter>();
  set_event_emitter(recorder);
  ASSERT_TRUE(change_settings_quietly([](Settings& s) {
                s.desktopMochi = {true, DesktopSpot{5, 6, "screen"}};
              }).has_value());
  EXPECT_TRUE(recorder->events().empty());
  EXPECT_EQ(load_settings_file().desktopMochi, (DesktopMochiPref{true, DesktopSpot{5, 6, "screen"}}));
}

TEST_F(LiveSettingsTest, ConcurrentChangesEndWithTheNewestRecordOnDisk) {
  auto recorder = std::make_shared<test::RecordingEmitter>();
  set_event_emitter(recorder);
  constexpr int kThreads = 8, kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        const double value = t * 1000 + i;
        switch ((t + i) % 3) {
          case 0:
            (void)replace_settings([&](const Settings& old) {
              Settings next = old;
              next.sideY = value;
              return next;
            });
            break;
          case 1:
            (void)change_own_settings([&](Settings& s) { s.sideX = value; });
            break;
          default:
            (void)change_settings_quietly([&](Settings& s) { s.desktopMochi.spot = DesktopSpot{value, value, "layer"}; });
        }
      }
    });
  for (auto& th : threads) th.join();

  EXPECT_EQ(load_settings_file(), settings_snapshot());
  const std::string temp = settings_path().string() + ".bravik-" + std::to_string(getpid()) + "-0";
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(recorder->named("settings-changed").size(), static_cast<size_t>(
                                                            // cases 0 and 1 broadcast
                                                            [] {
                                                              int n = 0;
                                                              for (int t = 0; t < kThreads; ++t)
                                                                for (int i = 0; i < kRounds; ++i) n += (t + i) % 3 != 2;
                                                              return n;
                                                            }()));
}

}  // namespace
