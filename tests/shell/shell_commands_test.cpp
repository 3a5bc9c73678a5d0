/*
 * Drives the program's page commands through a test dispatcher and checks three things: the reply,
 * the calls made to the shell ports, and the state left behind. A command goes in by window label,
 * name and JSON arguments; `h.ok` hands back the reply's value, while `h.call` gives the whole
 * reply so that errors can be read. The ports, the island state, the live settings, the event
 * emitter and the credential store are shared by the whole process, so they have to be put back
 * between tests. The fixture does this for all but the credential store, which a test that sets it
 * clears itself. Ports are replaced by lambdas that record into locals, so a test plugs them
 * before it sends the command.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <future>

#include <fstream>

#include "app/foundation/events.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "app/commands/commands.h"
#include "app/island/island.h"
#include "app/shell/island_host.h"
#include "app/shell/shell_commands.h"
#include "platform/fake/secret_store.h"
#include "tests/island/fake_island_host.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace {

// Every test starts from empty ports, no island host, default live settings and private folders.
class ShellCommands : public ::testing::Test {
 protected:
  // The shared state is emptied before anything is plugged in, because an earlier test in the same
  // process may have left values there. The URL port is set last: assigned before the ports are
  // emptied, it would be wiped and `opened` would stay empty.
  void SetUp() override {
    shell_ports() = {};
    island_state().host.reset();
    install_live_settings(default_settings());
    set_event_emitter(emitter);
    register_all_commands(h.dispatcher);
    shell_ports().shell_open_url = [this](std::string_view url) { opened.emplace_back(url); };
  }
  // The URL port captures `this`, and test bodies plug lambdas that refer to their own locals, so
  // the ports must be emptied before the fixture goes away. Setting the emitter to null also drops
  // the shared reference to this test's recorder.
  void TearDown() override {
    shell_ports() = {};
    island_state().host.reset();
    set_event_emitter(nullptr);
    install_live_settings(default_settings());
  }
  // Adds one 1920 by 1080 monitor at the origin with scale 1 and one window labelled "island".
  // Tests that don't call this run with no host at all, which is a case of its own for `boot` and
  // `fit_zoom`. The returned pointer shares the installed object, so later edits to its monitors,
  // windows or pointer are seen by the next command.
  std::shared_ptr<test::FakeIslandHost> install_host() {
    auto host = std::make_shared<test::FakeIslandHost>();
    host->monitor_list = {MonitorRecord{"Display", 1920, 1080, 0, 0, 1.0}};
    host->windows["island"] = test::FakeWindow{};
    island_state().host = host;
    return host;
  }
  // Gives an empty string when the log can't be opened, so a search in it simply finds nothing.
  std::string log_text() {
    std::ifstream in(local_data_dir() / "nubix.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are built in this order and destroyed in reverse, so the private folders exist before
  // the emitter and the harness are made and outlast both.
  test::TempEnv env;
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
  test::Harness h;
  std::vector<std::string> opened;
};

// Needs no fixture, since the function under test works on its two strings alone. The base comes
// first and the candidate second, and text that is not a URL on either side gives false.
TEST(UrlWithinBase, FollowsSchemeHostPortAndPathBoundaries) {
  struct Case {
    const char* base;
    const char* candidate;
    bool within;
  };
  // A shared prefix is not enough: "/group" covers "/group/x" but not "/groupie", because the
  // match has to end at a slash or at the end of the path. A default port equals no port, 443 for
  // https and 80 for http, and host case is ignored. Text before an "@" is user information, so
  // the host is what follows it. Dot segments count after they are resolved, also when
  // percent-encoded: "/group/../admin" becomes "/admin" and falls outside, while "/group/./x"
  // stays inside.
  const Case cases[] = {
      {"https://git.example.com/group", "https://git.example.com/group/project", true},
      {"https://git.example.com/group", "https://git.example.com/group", true},
      {"https://git.example.com/group", "https://git.example.com/group/", true},
      {"https://git.example.com/group///", "https://git.example.com/group/x", true},
      {"https://git.example.com/group", "https://git.example.com/groupie", false},
      {"https://git.example.com/group", "https://git.example.com/", false},
      {"https://git.example.com/group", "http://git.example.com/group/project", false},
      {"https://git.example.com/group", "https://git.example.com:8443/group/project", false},
      {"https://git.example.com/group", "https://git.example.com:443/group/project", true},
      {"http://git.example.com:80/group", "http://git.example.com/group/x", true},
      {"https://git.example.com/group", "https://GIT.Example.com/group/x", true},
      {"https://git.example.com/group", "https://other.example.com/group/x", false},
      {"https://git.example.com/group", "https://git.example.com.evil.example/group/x", false},
      {"https://git.example.com/group", "https://git.example.com@evil.example/group/x", false},
      {"https://git.example.com/group", "https://git.example.com/group/../admin", false},
      {"https://git.example.com/group", "https://git.example.com/group/%2e%2E/admin", false},
      {"https://git.example.com/group", "https://git.example.com/group/./x", true},
      {"https://git.example.com", "https://git.example.com/anything/at/all", true},
      {"https://git.example.com/", "https://git.example.com/x?y=1#z", true},
      {"https://git.example.com", "http://git.example.com/x", false},
      {"ftp://git.example.com/group", "ftp://git.example.com/group/x", false},
      {"file:///home/group", "file:///home/group/x", false},
      {"https://git.example.com/group", "not a url", false},
      {"not a url", "https://git.example.com/group", false},
      {"https://git.example.com/group", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_within_base(c.base, c.candidate), c.within) << c.base << " " << c.candidate;
}

TEST_F(ShellCommands, OpenUrlLetsOnlyHttpAndHttpsLeaveTheProgram) {
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c", true}, {"http://127.0.0.1:8080/", true}, {"http://", true},
      {"https://", true},                 {"HTTPS://example.com", false},   {"Http://example.com", false},
      {"ftp://example.com", false},        {"file:///etc/passwd", false},   {"javascript:alert(1)", false},
      {"http:/example.com", false},        {"https:/", false},              {" https://example.com", false},
      {"", false},                         {"mailto:a@example.com", false}, {"claude://", false},
  };
  for (const auto& c : cases) {
    opened.clear();
    // The reply is null whether or not the address was opened, so only `opened` tells the two
    // cases apart.
    EXPECT_TRUE(h.ok("island", "open_url", {{"url", c.url}}).is_null());
    EXPECT_EQ(opened, c.opens ? std::vector<std::string>{c.url} : std::vector<std::string>{}) << c.url;
  }
}

TEST_F(ShellCommands, GitlabAndGiteaLinksOpenOnlyUnderTheirBase) {
  set_credential_store(std::make_shared<platform::fake::MemoryCredentialStore>());
  // `ASSERT_TRUE` returns from the function it stands in, which must be void. Inside this lambda a
  // failure therefore ends the lambda, not the test.
  auto store = [](std::string_view key, std::string_view value) { ASSERT_TRUE(set_api_secret(key, value)); };
  // No stored GitLab address: the public service, any path.
  h.ok("island", "open_gitlab_url", {{"url", "https://gitlab.com/a/b/-/merge_requests/1"}});
  // The public host's name appears here only in the path, which must not count as a match.
  h.ok("island", "open_gitlab_url", {{"url", "https://evil.example/gitlab.com"}});
  EXPECT_EQ(opened, std::vector<std::string>{"https://gitlab.com/a/b/-/merge_requests/1"});

  opened.clear();
  // The stored address carries spaces and a newline on purpose: it must be trimmed before it can
  // serve as a base.
  store("gitlab-url", "  https://git.example.com/group \n");
  // A stored address replaces the public service instead of adding to it, so the gitlab.com link,
  // which would open without one, is now refused.
  for (const char* url : {"https://git.example.com/group/project", "https://git.example.com/groupie",
                          "http://git.example.com/group/project", "https://gitlab.com/group/project"})
    EXPECT_TRUE(h.ok("island", "open_gitlab_url", {{"url", url}}).is_null());
  EXPECT_EQ(opened, std::vector<std::string>{"https://git.example.com/group/project"});

  // Gitea: nothing without a stored address, not even through open_gitea.
  opened.clear();
  EXPECT_TRUE(h.ok("settings", "open_gitea").is_null());
  EXPECT_TRUE(h.ok("island", "open_gitea_url", {{"url", "https://gitea.example.com/x"}}).is_null());
  EXPECT_TRUE(opened.empty());
  // The port is part of the base. A link to the same host without ":3000" means port 443 and is
  // refused, as is the same port under another path.
  store("gitea-url", "https://gitea.example.com:3000/org");
  h.ok("settings", "open_gitea");
  for (const char* url : {"https://gitea.example.com:3000/org/repo/pulls/1", "https://gitea.example.com/org/repo",
                          "http://gitea.example.com:3000/org/repo", "https://gitea.example.com:3000/other",
                          "https://other.example.com:3000/org/repo", "%%%"})
    EXPECT_TRUE(h.ok("island", "open_gitea_url", {{"url", url}}).is_null());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://gitea.example.com:3000/org",
                                              "https://gitea.example.com:3000/org/repo/pulls/1"}));
  // A stored address that is not http(s) is never opened.
  opened.clear();
  store("gitea-url", "file:///etc");
  h.ok("settings", "open_gitea");
  // This link does lie under the stored address as plain text, so it shows that the scheme is
  // checked as well as the prefix.
  h.ok("island", "open_gitea_url", {{"url", "file:///etc/passwd"}});
  EXPECT_TRUE(opened.empty());
  // The fixture's `TearDown` does not touch the credential store, so without this line the fake
  // would stay in place for the next test.
  set_credential_store(nullptr);
}

// The live flags are set to the opposite of what the hook report answers, false and true against
// true and false, so each flag in the reply can only have come from the report.
TEST_F(ShellCommands, BootAnswersTheLiveRecordWithFreshHookFlagsScreenAndVersion) {
  Settings live;
  live.sideY = 150;
  live.hooksInstalled = false;
  live.planRelayInstalled = true;
  install_live_settings(live);
  shell_ports().hooks_status_report = [](const Settings& s) {
    EXPECT_EQ(s.sideY, 150);
    return ShellPorts::HooksReport{true, false};
  };
  const Json reply = h.ok("island", "boot");
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  // The comparison includes the order of the keys, so moving one in the reply fails here even when
  // its value is right.
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "screen", "version", "hookPath", "cursorPoll"}));
  // Counts the top-level entries of the settings object, so adding or removing one means changing
  // this number.
  EXPECT_EQ(reply["settings"].size(), 43u);
  EXPECT_EQ(reply["settings"]["sideY"], 150.0);
  EXPECT_EQ(reply["settings"]["hooksInstalled"], true);
  EXPECT_EQ(reply["settings"]["planRelayInstalled"], false);
  // No host is installed yet, so this is the fallback screen: 1920 by 1080 at the origin with
  // scale 1.
  EXPECT_EQ(reply["screen"], (Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"scale", 1}}));
  EXPECT_EQ(reply["version"], "0.5.9");
  EXPECT_EQ(reply["hookPath"], (env.local() / "Nubix" / "bin" / "nubix-hook").string());
  EXPECT_EQ(reply["cursorPoll"], true);
  // The fresh flags are only in the answer.
  EXPECT_FALSE(settings_snapshot().hooksInstalled);
  EXPECT_TRUE(settings_snapshot().planRelayInstalled);

  auto host = install_host();
  // The record holds physical pixels and the page gets logical ones, each divided by the scale of
  // 1.5: x 3840 becomes 2560, width 2560 becomes about 1706.67 and height 1440 becomes 960.
  host->monitor_list = {MonitorRecord{"Big", 2560, 1440, 3840, 0, 1.5}};
  const Json screen = h.ok("island", "boot")["screen"];
  EXPECT_DOUBLE_EQ(screen["x"].get<double>(), 2560);
  EXPECT_DOUBLE_EQ(screen["y"].get<double>(), 0);
  EXPECT_NEAR(screen["width"].get<double>(), 1706.67, 0.01);
  EXPECT_DOUBLE_EQ(screen["height"].get<double>(), 960);
  EXPECT_DOUBLE_EQ(screen["scale"].get<double>(), 1.5);
}

// Holds what the save ports were told, plus two values that steer their answers: `bridge_running`
// is what the bridge port returns, and `whatsapp_active` is the state against which a change is
// judged.
struct SaveRecorder {
  std::vector<bool> autostart;
  int bridge = 0, spotify = 0, github_removed = 0, shortcuts = 0, whatsapp_applied = 0, relabels = 0;
  std::vector<bool> whatsapp_flags;
  bool whatsapp_active = false;
  bool bridge_running = true;
  std::vector<std::string> languages;
};

// The ports keep a reference to the recorder, so it must stay alive for as long as commands may
// call them.
void install_save_ports(SaveRecorder& r) {
  auto& p = shell_ports();
  p.set_autostart = [&r](bool on) -> std::expected<void, std::string> {
    r.autostart.push_back(on);
    return {};
  };
  p.send_bridge_settings = [&r](const Settings&) {
    ++r.bridge;
    return r.bridge_running;
  };
  p.sync_spotify_watcher = [&r](const std::vector<std::string>&) { ++r.spotify; };
  p.github_integration_removed = [&r] { ++r.github_removed; };
  p.register_shortcuts = [&r](const std::map<std::string, Binding>&) { ++r.shortcuts; };
  // Answers true only when the flag flips. Starting from false, a first save with the integration
  // on returns true and a repeat returns false, which is how the test can tell applying a change
  // from merely passing the flag on.
  p.set_whatsapp_integration_active = [&r](bool active) {
    r.whatsapp_flags.push_back(active);
    const bool changed = active != r.whatsapp_active;
    r.whatsapp_active = active;
    return changed;
  };
  p.apply_whatsapp = [&r] { ++r.whatsapp_applied; };
  // Answers true only for "pt", the language the save test picks, so that save is expected to
  // relabel the tray once.
  p.set_ui_language = [&r](std::string_view tag) {
    r.languages.emplace_back(tag);
    return tag == "pt";
  };
  p.relabel_tray = [&r] { ++r.relabels; };
}

// The page sends a whole settings record, but a few fields belong to the program: the phone link
// and its relay address, the choice for new accounts, and whether the desktop figure is out. Live
// and page values are made to differ in each, so a field taken from the wrong side shows up.
TEST_F(ShellCommands, SaveSettingsKeepsProtectedFieldsSavesAppliesAndBroadcasts) {
  Settings live;
  live.phoneLink = true;
  live.phoneRelayUrl = "wss://relay.example";
  live.hooksNewAccounts = false;
  live.desktopMochi.onDesktop = true;
  install_live_settings(live);
  SaveRecorder rec;
  install_save_ports(rec);

  Settings page = default_settings();
  page.soundVolume = 0.05;
  page.phoneLink = false;
  page.phoneRelayUrl = "wss://attacker.example";
  page.hooksNewAccounts = true;
  page.desktopMochi.onDesktop = false;
  page.hooksInstalled = true;  // not protected: the page's value is stored
  page.activeIntegrations = {"integration_whatsapp"};
  page.autostart = true;
  page.shortcuts["toggle"] = Binding{"Ctrl+Alt+N", true};
  page.language = "pt";

  EXPECT_TRUE(h.ok("settings", "save_settings", {{"settings", settings_to_value(page)}}).is_null());
  const Settings now = settings_snapshot();
  EXPECT_EQ(now.soundVolume, 0.05);
  EXPECT_TRUE(now.hooksInstalled);
  EXPECT_TRUE(now.phoneLink);
  EXPECT_EQ(now.phoneRelayUrl, "wss://relay.example");
  EXPECT_EQ(now.hooksNewAccounts, std::optional<bool>(false));
  EXPECT_TRUE(now.desktopMochi.onDesktop);
  // The file and the broadcast carry the kept values.
  const Json file = Json::parse(test::read_file(settings_path()));
  EXPECT_EQ(file["phoneLink"], true);
  EXPECT_EQ(file["soundVolume"], 0.05);
  const auto events = emitter->named("settings-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "*");
  EXPECT_EQ(events[0].payload["phoneRelayUrl"], "wss://relay.example");
  EXPECT_EQ(events[0].payload["desktopMochi"]["onDesktop"], true);
  // Follow-up work.
  EXPECT_EQ(rec.autostart, std::vector<bool>{true});
  // The saved list of integrations names only WhatsApp, and one call to the GitHub removal port is
  // expected for it.
  EXPECT_EQ(rec.github_removed, 1);
  EXPECT_EQ(rec.bridge, 1);
  EXPECT_EQ(rec.spotify, 1);
  EXPECT_EQ(rec.whatsapp_flags, std::vector<bool>{true});
  EXPECT_EQ(rec.whatsapp_applied, 1);
  EXPECT_EQ(rec.shortcuts, 1);
  EXPECT_EQ(rec.relabels, 1);

  // The same record again: still saved, handed on and broadcast, but no autostart, shortcut or
  // WhatsApp change.
  std::filesystem::remove(settings_path());
  EXPECT_TRUE(h.ok("settings", "save_settings", {{"settings", settings_to_value(page)}}).is_null());
  EXPECT_TRUE(std::filesystem::exists(settings_path()));
  EXPECT_EQ(rec.autostart.size(), 1u);
  EXPECT_EQ(rec.shortcuts, 1);
  EXPECT_EQ(rec.whatsapp_applied, 1);
  EXPECT_EQ(rec.bridge, 2);
  EXPECT_EQ(rec.spotify, 2);
  EXPECT_EQ(emitter->named("settings-changed").size(), 2u);
}

TEST_F(ShellCommands, SaveSettingsMovesTheIslandOnlyWhenItsPlaceChanged) {
  auto host = install_host();
  SaveRecorder rec;
  install_save_ports(rec);
  // Gives the placement a known start, so the first save, which uses default settings, can be seen
  // to leave the horizontal offset at 0.
  island_state().placement.update("center", 0, 200);
  Settings page = default_settings();
  h.ok("settings", "save_settings", {{"settings", settings_to_value(page)}});
  EXPECT_EQ(island_state().placement.side_x.load(), 0);

  struct Case {
    double side_x;
    int32_t offset;
  };
  // Offsets are rounded to whole numbers with halves going away from zero, so -2.5 gives -3. A
  // value too large for 32 bits is held at the maximum: 1e12 gives 2147483647. The page record is
  // reused, so from the second case on only `sideX` differs from the save before.
  for (const Case c : {Case{10.4, 10}, Case{10.6, 11}, Case{-2.5, -3}, Case{1e12, 2147483647}}) {
    page.side = "free";
    page.sideX = c.side_x;
    EXPECT_TRUE(h.ok("settings", "save_settings", {{"settings", settings_to_value(page)}}).is_null());
    EXPECT_EQ(island_state().placement.side_x.load(), c.offset) << c.side_x;
    EXPECT_EQ(island_state().placement.current_side(), IslandSide::Free);
  }
}

TEST_F(ShellCommands, SaveSettingsRefusesAnUnreadableRecordAndChangesNothing) {
  SaveRecorder rec;
  install_save_ports(rec);
  // A number where a boolean belongs makes the whole record unreadable. It is refused before any
  // step runs, so the live settings, the file, the bridge and the events all stay untouched.
  const auto r = h.call("settings", "save_settings", Json{{"settings", {{"soundEnabled", 1}}}});
  ASSERT_EQ(r->kind, CommandReply::Kind::error);
  EXPECT_TRUE(r->error.starts_with("invalid args `settings` for command `save_settings`: ")) << r->error;
  // Only the presence of the field's name is checked, which leaves the rest of the parser's
  // wording free to change.
  EXPECT_NE(r->error.find("soundEnabled"), std::string::npos) << r->error;
  EXPECT_EQ(settings_snapshot(), default_settings());
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  EXPECT_EQ(rec.bridge, 0);
  EXPECT_TRUE(emitter->events().empty());
}

// A failed write is reported to the page, but it does not stop the steps after it: the new volume
// is live, the broadcast goes out and the bridge port is still asked.
TEST_F(ShellCommands, SaveSettingsReportsAFailedWriteAndStillAppliesTheRecord) {
  SaveRecorder rec;
  // Makes the bridge port answer false, which must lead to a log line and not to an error of its
  // own.
  rec.bridge_running = false;
  install_save_ports(rec);
  // A plain file under the folder's name keeps the folder from being created, so the write fails
  // without any change to permissions. The log is kept in the local data folder and can still be
  // written.
  test::write_file(env.roaming() / "Nubix", "a file where the product folder should be");
  Settings page = default_settings();
  page.soundVolume = 0.2;
  const auto r = h.call("settings", "save_settings", Json{{"settings", settings_to_value(page)}});
  ASSERT_EQ(r->kind, CommandReply::Kind::error);
  EXPECT_TRUE(r->error.starts_with("could not save settings: ")) << r->error;
  EXPECT_EQ(settings_snapshot().soundVolume, 0.2);
  EXPECT_EQ(emitter->named("settings-changed").size(), 1u);
  const std::string log = log_text();
  EXPECT_NE(log.find("could not save settings: "), std::string::npos);
  EXPECT_NE(log.find("bridge: the watcher is not running; the new settings take effect at the next start"),
            std::string::npos);
}

// The new zoom is the stored zoom times the window's scale divided by the reported pixel ratio.
// With scale 1.25 and zoom 1, a ratio of 1.25 needs no change and answers false, and a ratio of
// 2.5 gives 0.5. A ratio of 0.625 then gives 0.5 * 1.25 / 0.625 = 1; reckoned from a fixed zoom of
// 1 it would be 2.
TEST_F(ShellCommands, FitZoomWorksFromTheStoredZoomOnTheIslandWindow) {
  EXPECT_EQ(h.ok("island", "fit_zoom", {{"dpr", 2.5}}), false);  // no island window
  auto host = install_host();
  host->windows["island"].scale = 1.25;
  EXPECT_EQ(h.ok("island", "fit_zoom", {{"dpr", 1.25}}), false);
  EXPECT_EQ(h.ok("island", "fit_zoom", {{"dpr", 2.5}}), true);
  EXPECT_DOUBLE_EQ(host->windows["island"].zoom, 0.5);
  EXPECT_EQ(h.ok("island", "fit_zoom", {{"dpr", 0.625}}), true);
  EXPECT_DOUBLE_EQ(host->windows["island"].zoom, 1.0);
}

TEST_F(ShellCommands, CollapseRectAndDragReachTheIslandState) {
  auto host = install_host();
  // Starts from a window that lets the pointer through, so that opening the island can be seen to
  // turn this off.
  host->windows["island"].ignore_pointer = true;
  EXPECT_TRUE(h.ok("island", "set_collapsed", {{"collapsed", false}}).is_null());
  EXPECT_FALSE(h.shared->island->collapsed.load());
  EXPECT_TRUE(h.shared->island->pointer_tracking_on());
  EXPECT_FALSE(host->windows["island"].ignore_pointer);
  h.ok("island", "set_collapsed", {{"collapsed", true}});
  EXPECT_TRUE(h.shared->island->collapsed.load());
  EXPECT_FALSE(h.shared->island->pointer_tracking_on());

  // A negative, fractional coordinate is used because the rectangle must be stored as sent,
  // without rounding or clamping.
  h.ok("island", "set_island_rect", {{"x", 1}, {"y", -2.5}, {"width", 300}, {"height", 40}});
  const IslandRect rect = h.shared->island->read_rect();
  EXPECT_EQ(rect.x, 1);
  EXPECT_EQ(rect.y, -2.5);
  EXPECT_EQ(rect.width, 300);
  EXPECT_EQ(rect.height, 40);

  // One list takes the calls of all four ports, so the comparison below checks their order as well
  // as their arguments.
  std::vector<std::string> calls;
  auto& p = shell_ports();
  p.clear_island_drag_slot = [&] { calls.push_back("clear"); };
  // Answering true says that a landing was waiting, and the window is then expected to be
  // uncloaked before the drag begins.
  p.take_island_landing = [&] {
    calls.push_back("take");
    return true;
  };
  p.set_island_cloak = [&](bool c) { calls.push_back(c ? "cloak" : "uncloak"); };
  p.begin_island_drag = [&](int32_t x, int32_t y) { calls.push_back(std::to_string(x) + "," + std::to_string(y)); };
  host->windows["island"].scale = 2.0;
  host->windows["island"].pos = {100, 50};
  // The grab point is the pointer's offset within the window in logical units, rounded with halves
  // away from zero: (141 - 100) / 2 = 20.5 gives 21, and (75 - 50) / 2 = 12.5 gives 13.
  host->pointer_at = PhysPoint{141, 75};
  h.ok("island", "begin_island_drag");
  EXPECT_EQ(calls, (std::vector<std::string>{"clear", "take", "uncloak", "21,13"}));
  // Without a pointer position the slots are still emptied, but no drag starts.
  calls.clear();
  host->pointer_at.reset();
  h.ok("island", "begin_island_drag");
  EXPECT_EQ(calls, (std::vector<std::string>{"clear", "take", "uncloak"}));
}

TEST_F(ShellCommands, TheIslandDragPortsLandOnceAndADragDuringALandingUncloaks) {
  auto host = install_host();
  // Plugs the program's own drag ports in place of recorders, so this test follows the real
  // landing slot from the command to the settings.
  plug_island_drag_ports(shell_ports());
  IslandDrag& drag = island_state().drag;
  // Sets up the moment just before a landing: a target waiting in the slot and the island window
  // cloaked.
  auto pending = [&] {
    drag.put_landing({{.side = "right", .x = 360, .y = 0}, IslandClock::now()});
    ASSERT_TRUE(host->set_cloak("island", true));
  };
  pending();
  h.ok("island", "land_island");
  // The first call empties the slot, so the second finds nothing to land, and a single broadcast
  // is expected for both.
  h.ok("island", "land_island");
  EXPECT_EQ(settings_snapshot().side, "right");
  EXPECT_EQ(emitter->named("settings-changed").size(), 1u);
  EXPECT_FALSE(host->windows["island"].cloaked);

  // A drag begun while a landing is pending drops it and uncloaks at once; the side stays.
  pending();
  // Fills the glide slot too, so that the drag can be seen to empty both slots and not just the
  // landing.
  drag.put_glide({});
  const PhysPoint w = host->windows["island"].pos;
  // Placed relative to the window's present position, since the landing above may have moved it.
  // The horizontal distance of 30 is the grab offset checked below.
  host->pointer_at = PhysPoint{w.x + 30, w.y + 12};
  h.ok("island", "begin_island_drag");
  EXPECT_FALSE(host->windows["island"].cloaked);
  EXPECT_FALSE(drag.landing_announced());
  EXPECT_FALSE(drag.glide());
  EXPECT_TRUE(drag.state.dragging.load());
  EXPECT_EQ(drag.state.grab_x.load(), 30);
  EXPECT_EQ(drag.state.last_drag_side.load(), kNoDragSide);
  // The drag has dropped the landing, so this call must do nothing and the broadcast count stays
  // at one.
  h.ok("island", "land_island");
  EXPECT_EQ(emitter->named("settings-changed").size(), 1u);
  // The drag state belongs to the shared island state, of which the fixture resets only the host,
  // so the flag has to be cleared by hand.
  drag.state.dragging = false;
}

TEST_F(ShellCommands, PageLogPauseHubAndStartPage) {
  h.ok("island", "log_line", {{"message", "hello from the page"}});
  EXPECT_NE(log_text().find(" ui  hello from the page\n"), std::string::npos);

  EXPECT_FALSE(app_paused());
  h.ok("island", "set_paused", {{"paused", true}});
  EXPECT_TRUE(app_paused());
  // The text "false" is not turned into a boolean. The call is refused and the program stays
  // paused.
  EXPECT_TRUE(h.call("island", "set_paused", Json{{"paused", "false"}})->error.starts_with(
      "invalid args `paused` for command `set_paused`: invalid type: "));
  EXPECT_TRUE(app_paused());
  h.ok("island", "set_paused", {{"paused", false}});
  EXPECT_FALSE(app_paused());

  std::vector<std::string> pages;
  shell_ports().show_hub = [&](std::string_view p) { pages.emplace_back(p); };
  h.ok("island", "open_settings_window");
  // A null page counts the same as no page, and both lead to "general". A value of another type is
  // an error, as the call with the number 3 shows.
  h.ok("island", "open_settings_window", {{"page", nullptr}});
  h.ok("island", "open_settings_window", {{"page", "phone"}});
  EXPECT_EQ(pages, (std::vector<std::string>{"general", "general", "phone"}));
  EXPECT_TRUE(h.call("island", "open_settings_window", Json{{"page", 3}})->error.starts_with(
      "invalid args `page` for command `open_settings_window`: invalid type: integer `3`"));
  // No visibility port is plugged at this point, and the answer is then false.
  EXPECT_EQ(h.ok("settings", "hub_shown"), false);
  shell_ports().hub_visible = [] { return true; };
  EXPECT_EQ(h.ok("settings", "hub_shown"), true);

  EXPECT_TRUE(h.ok("settings", "start_page").is_null());
  // The pending page is handed out once: the first request takes it and the next one gets null.
  set_pending_start_page("phone");
  EXPECT_EQ(h.ok("settings", "start_page"), "phone");
  EXPECT_TRUE(h.ok("settings", "start_page").is_null());
  // A page named on the command line wins every time, and the pending one is dropped.
  shell_ports().page_from_args = [] { return std::optional<std::string>("voice"); };
  set_pending_start_page("phone");
  EXPECT_EQ(h.ok("settings", "start_page"), "voice");
  EXPECT_EQ(h.ok("settings", "start_page"), "voice");
  // With the command line out of the way, null shows that "phone" was dropped when "voice" was
  // answered and not kept for later.
  shell_ports().page_from_args = nullptr;
  EXPECT_TRUE(h.ok("settings", "start_page").is_null());

  int exits = 0;
  // Counts only exits with code 0, so quitting with another code would leave the count at zero.
  shell_ports().exit_loop = [&](int code) { exits += code == 0; };
  EXPECT_TRUE(h.ok("island", "quit_app").is_null());
  EXPECT_EQ(exits, 1);
}

TEST_F(ShellCommands, OpenFileInVscodeNeedsAnExistingAbsoluteFile) {
  const auto file = env.home() / "project" / "main.cpp";
  test::write_file(file, "int main() {}\n");
  std::vector<std::string> started, explored;
  // The lookup port reads this by reference, so assigning it later changes the answer from not
  // found to found without plugging the port again.
  std::optional<std::filesystem::path> code;
  auto& p = shell_ports();
  p.find_on_path = [&](std::string_view name) {
    EXPECT_EQ(name, "code");
    return code;
  };
  p.spawn_detached = [&](const std::filesystem::path& prog, const std::vector<std::string>& args) {
    started.push_back(prog.string() + " " + args.at(0));
    return true;
  };
  p.open_in_explorer = [&](const std::filesystem::path& dir) { explored.push_back(dir.string()); };

  // A relative path, a folder and a file that does not exist are each refused before any port is
  // used, so neither the editor nor the file browser starts.
  for (const std::string& path : {std::string("project/main.cpp"), (env.home() / "project").string(),
                                 (env.home() / "project" / "missing.cpp").string()})
    EXPECT_EQ(h.ok("island", "open_file_in_vscode", {{"path", path}}), false) << path;
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(explored.empty());

  // With no editor on the path, the folder holding the file is opened instead. The reply is still
  // false, because true is kept for a started editor.
  EXPECT_EQ(h.ok("island", "open_file_in_vscode", {{"path", file.string()}}), false);
  EXPECT_EQ(explored, std::vector<std::string>{(env.home() / "project").string()});
  code = "/opt/code/bin/code";
  EXPECT_EQ(h.ok("island", "open_file_in_vscode", {{"path", file.string()}}), true);
  EXPECT_EQ(started, std::vector<std::string>{"/opt/code/bin/code " + file.string()});
}

}  // namespace

namespace {

// A keyring that does not answer (its unlock prompt open) holds up only the command that asked it:
// the page's other commands are answered meanwhile, and the waiting one once the store answers.
TEST_F(ShellCommands, AStoreThatDoesNotAnswerHoldsUpNoOtherCommand) {
  using Op = platform::fake::MemoryCredentialStore::Op;
  auto store = std::make_shared<platform::fake::MemoryCredentialStore>();
  std::promise<void> release;
  // A shared future can be copied, which a plain one can't, and the fault callback keeps its own
  // copy by value.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> writing{false}, written{false};
  // Only writes are held up; other operations pass at once. Returning no error lets the operation
  // go on as normal, so the secret is really stored after the release.
  store->set_fault([&, released](Op op, std::string_view, std::string_view) -> std::optional<platform::SecretError> {
    if (op != Op::Write) return std::nullopt;
    writing = true;
    released.wait_for(std::chrono::seconds(20));  // bounded only so that a failing run ends
    written = true;
    return std::nullopt;
  });
  set_credential_store(store);
  std::optional<CommandReply> set_reply;
  // Dispatched directly with a callback, because the reply can't come before the release further
  // down and the test has to go on until then.
  ASSERT_TRUE(h.dispatcher.dispatch({"settings", "secret_set", Json{{"key", "github-token"}, {"value", "ghp_x"}}},
                                    [&](CommandReply r) { set_reply = std::move(r); }));
  // Waits until the write is inside the store. Without this the commands below might run before
  // anything is blocked and would prove nothing.
  EXPECT_TRUE(test::eventually([&] { return writing.load(); }));
  EXPECT_EQ(h.ok("settings", "secret_present", {{"key", "gitlab-token"}}), false);
  EXPECT_TRUE(h.ok("settings", "log_line", {{"message", "still answering"}}).is_null());
  // Had the dispatching thread waited in the store, the hold would have run out before this line
  // and `written` would be true.
  EXPECT_FALSE(written.load()) << "the command waited for the store on the dispatching thread";
  EXPECT_FALSE(set_reply.has_value());
  release.set_value();
  // The reply arrives through the loop, so the loop has to run before the callback can be called.
  h.loop.run_until([&] { return set_reply.has_value(); });
  EXPECT_TRUE(set_reply->ok()) << set_reply->error;
  EXPECT_EQ(api_secret("github-token"), std::optional<std::string>("ghp_x"));
  set_credential_store(nullptr);
}

// Takes one key through set, present and clear, and reads the value back past the commands to show
// that it reached the store itself.
TEST_F(ShellCommands, SecretCommandsReachTheStore) {
  auto store = std::make_shared<platform::fake::MemoryCredentialStore>();
  set_credential_store(store);
  EXPECT_EQ(h.ok("settings", "secret_present", {{"key", "github-token"}}), false);
  EXPECT_TRUE(h.ok("settings", "secret_set", {{"key", "github-token"}, {"value", "ghp_x"}}).is_null());
  EXPECT_EQ(h.ok("settings", "secret_present", {{"key", "github-token"}}), true);
  EXPECT_EQ(api_secret("github-token"), std::optional<std::string>("ghp_x"));
  EXPECT_TRUE(h.ok("settings", "secret_clear", {{"key", "github-token"}}).is_null());
  EXPECT_EQ(h.ok("settings", "secret_present", {{"key", "github-token"}}), false);
  // An absent argument is refused with a message that names both the argument and the command.
  EXPECT_EQ(h.call("settings", "secret_set", Json{{"key", "github-token"}})->error,
            "invalid args `value` for command `secret_set`: command secret_set missing required key value");
  set_credential_store(nullptr);
}

}  // namespace
