/*
 * Runs the island commands against a fake window host and a recording emitter, then checks the
 * window position and size, the live settings, the saved file and the events that result. The
 * commands are free functions that reach their surroundings through process-wide state, so each
 * test first builds a rig that installs the fakes there, and two rigs must not be alive at once.
 * Placement expectations follow from the rig's 1920-pixel display and 720-pixel island window.
 */
#include <gtest/gtest.h>

#include "app/foundation/paths.h"
#include "app/foundation/settings_live.h"
#include "app/island/commands.h"
#include "tests/island/fake_island_host.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace {

struct CommandRig {
  test::TempEnv env;
  std::shared_ptr<test::FakeIslandHost> host = std::make_shared<test::FakeIslandHost>();
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
  CommandRig() {
    host->monitor_list = {{std::string("Display"), 1920, 1080, 0, 0, 1.0}};
    host->windows["island"] = {.pos = {0, 0}, .size = {720, 520}};
    island_state().host = host;
    island_state().shared = std::make_shared<IslandShared>();
    install_live_settings(Settings{});
    set_event_emitter(emitter);
  }
  // The body runs before the members are destroyed, so the global host and emitter are let go and
  // the default settings are back while the temporary environment still exists.
  ~CommandRig() {
    island_state().host.reset();
    set_event_emitter(nullptr);
    install_live_settings(Settings{});
  }
};

TEST(IslandCommands, SetIslandSideSavesBroadcastsAndPlaces) {
  CommandRig rig;
  place_island_at_start("primary", "center", 200, 0);
  rig.emitter->clear();
  set_island_side("right");
  EXPECT_EQ(settings_snapshot().side, "right");
  // Flush right: 1920 - 720 = 1200.
  EXPECT_EQ(rig.host->windows["island"].pos.x, 1200);
  const Json saved = Json::parse(test::read_file(data_dir() / "settings.json"));
  EXPECT_EQ(saved["side"], "right");
  EXPECT_EQ(saved["sideY"], 200.0);  // untouched when not given
  ASSERT_EQ(rig.emitter->named("settings-changed").size(), 1u);
  EXPECT_EQ(rig.emitter->named("settings-changed")[0].payload["side"], "right");

  set_island_side("edge-left", 400.0, 50.0, std::string("primary"));
  EXPECT_EQ(settings_snapshot().sideY, 400);
  EXPECT_EQ(settings_snapshot().sideX, 50);
  // The edge side pins the window to x 0 although 50 was stored as sideX; only the height of 400
  // is followed.
  EXPECT_EQ(rig.host->windows["island"].pos.x, 0);
  EXPECT_EQ(rig.host->windows["island"].pos.y, 400);
}

TEST(IslandCommands, SaveFailureIsLoggedAndTheSideStillApplies) {
  CommandRig rig;
  test::write_file(rig.env.roaming(), "");  // the roaming folder is now in the way of Nubix/
  std::filesystem::remove_all(rig.env.roaming());
  test::write_file(rig.env.roaming(), "a file where the folder should be");
  set_island_side("left");
  EXPECT_EQ(settings_snapshot().side, "left");
  EXPECT_EQ(rig.host->windows["island"].pos.x, 0);
  EXPECT_EQ(rig.emitter->named("settings-changed").size(), 1u);
  // The log is under the local data folder, so blocking the roaming path does not stop this line
  // from being written.
  EXPECT_NE(test::read_file(local_data_dir() / "nubix.log").find("could not save settings: "), std::string::npos);
}

TEST(IslandCommands, CollapseAndExpandSwitchWindowAndTracking) {
  CommandRig rig;
  place_island_at_start("primary", "center", 200, 0);
  IslandShared& shared = *island_state().shared;
  EXPECT_FALSE(shared.collapsed.load());
  EXPECT_TRUE(shared.pointer_tracking_on());
  EXPECT_EQ(rig.host->windows["island"].size.width, 720u);

  // Both start as true, so the checks after collapsing prove that the command cleared the shared
  // flag and the window's own.
  shared.click_through = true;
  rig.host->windows["island"].ignore_pointer = true;
  island_set_collapsed(true);
  EXPECT_EQ(rig.host->windows["island"].size.width, 240u);
  EXPECT_EQ(rig.host->windows["island"].size.height, 6u);
  EXPECT_FALSE(rig.host->windows["island"].ignore_pointer);
  EXPECT_FALSE(shared.click_through.load());
  EXPECT_FALSE(shared.pointer_tracking_on());

  island_set_collapsed(false);
  EXPECT_EQ(rig.host->windows["island"].size.width, 720u);
  EXPECT_TRUE(shared.pointer_tracking_on());

  island_set_rect({268, 0, 184, 40});
  EXPECT_EQ(shared.read_rect().width, 184);
  EXPECT_EQ(island_boot_screen_field()["width"], 1920.0);
  EXPECT_TRUE(island_cursor_poll());
}

TEST(IslandCommands, SavedPlacementIsFollowed) {
  CommandRig rig;
  island_state().shared->collapsed = false;
  island_settings_saved("primary", "free", 300, 960);
  // The window is centred on the saved 960: 960 - 720 / 2 = 600. The page then gets the remaining
  // 360 as its offset.
  EXPECT_EQ(rig.host->windows["island"].pos.x, 600);
  EXPECT_EQ(rig.host->windows["island"].pos.y, 300);
  ASSERT_FALSE(rig.host->named("island-offset").empty());
  EXPECT_EQ(rig.host->named("island-offset").back().payload["x"], 360.0);
}

}  // namespace
