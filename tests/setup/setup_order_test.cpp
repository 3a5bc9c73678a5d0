// The setup step's order, recorded through a test host of its operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/setup.h"

namespace {

class RecordingSteps final : public SetupSteps {
 public:
  std::vector<std::string> calls;
  bool tray_fails = false, pet = true, pill = true, at_login = false, open = true;
  std::optional<std::string> start_page;

  void log(const std::string& line) override { calls.push_back("log " + line); }
  void create_phone_link() override { calls.push_back("create_phone_link"); }
  void start_phone_link() override { calls.push_back("start_phone_link"); }
  std::expected<void, std::string> build_tray() override {
    calls.push_back("build_tray");
    if (tray_fails) return std::unexpected(std::string("no menu"));
    return {};
  }
  void create_settings_window() override { calls.push_back("create_settings_window"); }
  bool create_pet_window() override { return calls.push_back("create_pet_window"), pet; }
  void create_desktop_pet(bool window_ok) override {
    calls.push_back(std::string("create_desktop_pet ") + (window_ok ? "true" : "false"));
  }
  void load_flow_state() override { calls.push_back("load_flow_state"); }
  bool create_pill_window() override { return calls.push_back("create_pill_window"), pill; }
  void create_pill(bool window_ok) override { calls.push_back(std::string("create_pill ") + (window_ok ? "true" : "false")); }
  void watch_flow_keys() override { calls.push_back("watch_flow_keys"); }
  void install_secret_follow_ups() override { calls.push_back("install_secret_follow_ups"); }
  void start_voice_listener() override { calls.push_back("start_voice_listener"); }
  void load_meeting_notes() override { calls.push_back("load_meeting_notes"); }
  void place_island(const Settings& s) override { calls.push_back("place_island " + s.side); }
  void start_island_thread() override { calls.push_back("start_island_thread"); }
  void install_hook_program() override { calls.push_back("install_hook_program"); }
  void install_node_runtime() override { calls.push_back("install_node_runtime"); }
  void migrate_old_installs(const Settings&) override { calls.push_back("migrate_old_installs"); }
  void check_phone_waiter(const Settings&) override { calls.push_back("check_phone_waiter"); }
  void start_new_accounts_watcher(bool installed) override {
    calls.push_back(std::string("start_new_accounts_watcher ") + (installed ? "true" : "false"));
  }
  void start_hook_pipe() override { calls.push_back("start_hook_pipe"); }
  void start_bridge_watcher(const Settings&) override { calls.push_back("start_bridge_watcher"); }
  void start_connector(const Settings&) override { calls.push_back("start_connector"); }
  void sync_spotify_watcher(const Settings&) override { calls.push_back("sync_spotify_watcher"); }
  void start_integration_pollers() override { calls.push_back("start_integration_pollers"); }
  void start_whatsapp(const Settings&) override { calls.push_back("start_whatsapp"); }
  void register_shortcuts(const Settings&) override { calls.push_back("register_shortcuts"); }
  void remove_update_leftovers() override { calls.push_back("remove_update_leftovers"); }
  void refresh_login_entry() override { calls.push_back("refresh_login_entry"); }
  bool open_at_launch() override { return calls.push_back("open_at_launch"), open; }
  bool started_at_login() override { return calls.push_back("started_at_login"), at_login; }
  std::optional<std::string> take_start_page() override { return calls.push_back("take_start_page"), start_page; }
  void show_hub() override { calls.push_back("show_hub"); }
};

const std::vector<std::string> kUntilShortcuts = {
    "create_phone_link",
    "build_tray",
    "create_settings_window",
    "create_pet_window",
    "log desktop Nubix: poll",
    "create_desktop_pet true",
    "load_flow_state",
    "create_pill_window",
    "create_pill true",
    "watch_flow_keys",
    "install_secret_follow_ups",
    "start_voice_listener",
    "load_meeting_notes",
    "place_island left",
    "start_island_thread",
    "log --- Nubix 0.5.9 started ---",
    "install_hook_program",
    "install_node_runtime",
    "migrate_old_installs",
    "check_phone_waiter",
    "start_new_accounts_watcher true",
    "start_hook_pipe",
    "start_bridge_watcher",
    "start_connector",
    "start_phone_link",
    "start_integration_pollers",
    "sync_spotify_watcher",
    "start_whatsapp",
    "register_shortcuts",
    "remove_update_leftovers",
    "log update: off in this fork (upstream releases would replace it)",
};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Settings startup() {
  Settings s;
  s.side = "left";
  s.hooksInstalled = true;
  return s;
}

TEST(SetupStep, RunsEveryStepInOrderAndOpensTheHub) {
  RecordingSteps steps;
  ASSERT_TRUE(setup_app(steps, startup()));
  EXPECT_EQ(steps.calls, with(kUntilShortcuts, {"open_at_launch", "started_at_login", "show_hub"}));
}

TEST(SetupStep, AutostartSettingRewritesTheLoginEntryAfterTheUpdateLine) {
  RecordingSteps steps;
  Settings s = startup();
  s.autostart = true;
  ASSERT_TRUE(setup_app(steps, s));
  EXPECT_EQ(steps.calls, with(kUntilShortcuts, {"refresh_login_entry", "open_at_launch", "started_at_login", "show_hub"}));
}

TEST(SetupStep, StartedAtLoginShowsTheHubOnlyForAStartPage) {
  RecordingSteps quiet;
  quiet.at_login = true;
  ASSERT_TRUE(setup_app(quiet, startup()));
  EXPECT_EQ(quiet.calls, with(kUntilShortcuts, {"open_at_launch", "started_at_login", "take_start_page"}));

  RecordingSteps asked;
  asked.at_login = true;
  asked.start_page = "flowsettings";
  ASSERT_TRUE(setup_app(asked, startup()));
  EXPECT_EQ(asked.calls, with(kUntilShortcuts, {"open_at_launch", "started_at_login", "take_start_page", "show_hub"}));
}

TEST(SetupStep, OpenAtLaunchOffShowsTheHubOnlyForAStartPage) {
  RecordingSteps quiet;
  quiet.open = false;
  ASSERT_TRUE(setup_app(quiet, startup()));
  EXPECT_EQ(quiet.calls, with(kUntilShortcuts, {"open_at_launch", "take_start_page"}));

  RecordingSteps asked;
  asked.open = false;
  asked.start_page = "flowsettings";
  ASSERT_TRUE(setup_app(asked, startup()));
  EXPECT_EQ(asked.calls, with(kUntilShortcuts, {"open_at_launch", "take_start_page", "show_hub"}));
}

TEST(SetupStep, MissingPetAndPillWindowsAreReportedAndSkipped) {
  RecordingSteps steps;
  steps.pet = false;
  steps.pill = false;
  Settings s = startup();
  s.hooksInstalled = false;
  ASSERT_TRUE(setup_app(steps, s));
  EXPECT_EQ(std::vector<std::string>(steps.calls.begin(), steps.calls.begin() + 15),
            (std::vector<std::string>{"create_phone_link", "build_tray", "create_settings_window", "create_pet_window",
                                      "log desktop Nubix: off", "create_desktop_pet false", "load_flow_state", "create_pill_window",
                                      "create_pill false", "watch_flow_keys", "install_secret_follow_ups",
                                      "start_voice_listener", "load_meeting_notes", "place_island left",
                                      "start_island_thread"}));
  EXPECT_NE(std::find(steps.calls.begin(), steps.calls.end(), "start_new_accounts_watcher false"), steps.calls.end());
}

TEST(SetupStep, ATrayThatCannotBeBuiltStopsEverythingElse) {
  RecordingSteps steps;
  steps.tray_fails = true;
  auto done = setup_app(steps, startup());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no menu");
  // The phone link's state exists before the tray, so a later exit finds it.
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"create_phone_link", "build_tray"}));
}

}  // namespace
