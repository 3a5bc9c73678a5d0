// The Spotify page commands through the dispatcher, with a fake player on a private session bus.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/foundation/events.h"
#include "app/integrations/spotify.h"
#include "app/integrations/spotify_control.h"
#include "app/shell/shell_ports.h"
#include "tests/integrations/fake_player.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace {

using spotify_test::FakePlayer;

class SpotifyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without PATH the installed check finds no Spotify, whatever the test machine has.
    env_.set("PATH", std::nullopt);
    set_event_emitter(events_);
    register_spotify_commands(d_);
    shell_ports().shell_open_url = [this](std::string_view url) { opened_.emplace_back(url); };
  }
  void TearDown() override {
    // The watcher is stopped first, while the emitter it reports to is still set. The opener goes
    // next because it captures this fixture.
    sync_spotify_watcher({});
    shell_ports().shell_open_url = nullptr;
    set_event_emitter(nullptr);
  }

  // Sends one command and waits for its answer, which need not have come when dispatch returns.
  // Without an answer in time the test fails and the caller gets an error reply, so later checks
  // still have something to read.
  CommandReply call(const char* name, Json args = Json::object()) {
    std::optional<CommandReply> reply;
    d_.dispatch({.window = "island", .name = name, .args = std::move(args)}, [&](CommandReply r) { reply = std::move(r); });
    EXPECT_TRUE(test::eventually([&] { return reply.has_value(); }));
    return reply.value_or(CommandReply::error_of("no answer"));
  }
  // Searches the whole event history, so it also succeeds when the running state was sent before
  // the call.
  bool running_read() {
    return test::eventually([&] {
      for (const auto& e : events_->named("spotify"))
        if (e.payload["running"] == true) return true;
      return false;
    });
  }

  test::TempEnv env_;
  std::shared_ptr<test::RecordingEmitter> events_ = std::make_shared<test::RecordingEmitter>();
  // There is no main loop here, so work posted to the main thread runs at once on the thread that
  // posts it.
  Dispatcher d_{DispatcherEnv{.post_to_main = [](std::function<void()> f) { f(); }}};
  std::vector<std::string> opened_;
};

TEST_F(SpotifyCommands, ControlTakesANumberOrNullAsItsValue) {
  FakePlayer player(Json{{"title", "Song"}, {"artist", {"A"}}, {"length", 200'000'000}, {"trackid", "/t/1"}});
  ASSERT_TRUE(player.ready());
  // The player is on the bus, but with the watcher off the action is refused before it gets there.
  EXPECT_EQ(call("spotify_control", {{"action", "seek"}, {"value", 30}}).json, "false");  // watcher off
  sync_spotify_watcher({"integration_spotify"});
  ASSERT_TRUE(running_read());

  // A number written as text is not converted. The full message is compared, so a change in its
  // wording fails here.
  const CommandReply text = call("spotify_control", {{"action", "seek"}, {"value", "30"}});
  EXPECT_EQ(text.error, "invalid args `value` for command `spotify_control`: invalid type: string \"30\", expected f64");
  // The action itself is required, and neither bad call may reach the player.
  EXPECT_FALSE(call("spotify_control", {{"value", 1}}).ok());
  EXPECT_EQ(player.count("SetPosition"), 0);

  // A null value seeks to 0, which the search below finds as SetPosition 0. The next call turns 30
  // seconds into 30'000'000 microseconds, well inside the 200-second song.
  EXPECT_EQ(call("spotify_control", {{"action", "seek"}, {"value", nullptr}}).json, "true");
  EXPECT_EQ(call("spotify_control", {{"action", "seek"}, {"value", 30}}).json, "true");
  auto calls = player.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), Json::array({"SetPosition", "/t/1", 0})), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), Json::array({"SetPosition", "/t/1", 30'000'000})), calls.end());
}

// While off, a refresh gives null and sends no event. While on with no player, it gives a full
// state with running false and the default volume of 50.
TEST_F(SpotifyCommands, RefreshAnswersNullWhileOffAndTheStateWhileOn) {
  EXPECT_EQ(call("spotify_refresh").json, "null");
  EXPECT_TRUE(events_->events().empty());
  sync_spotify_watcher({"integration_spotify"});
  const Json state = call("spotify_refresh").parsed();
  EXPECT_EQ(state["running"], false);
  EXPECT_EQ(state["volume"], 50);
}

TEST_F(SpotifyCommands, OpenRaisesStartsOrShowsTheDownloadPage) {
  // Neither running nor installed: the download page.
  EXPECT_EQ(call("spotify_installed").json, "false");
  EXPECT_EQ(call("spotify_open").json, "false");
  EXPECT_EQ(opened_, std::vector<std::string>{std::string(kSpotifyDownloadPage)});

  // Installed (on PATH): started, here a script that leaves a mark.
  const auto bin = env_.root() / "bin";
  const auto mark = env_.root() / "started";
  // The script names touch by its full path because PATH is about to hold just this one folder.
  test::write_file(bin / "spotify", "#!/bin/sh\n/usr/bin/touch '" + mark.string() + "'\n");
  // The file needs its execute bit to be startable.
  std::filesystem::permissions(bin / "spotify", std::filesystem::perms::owner_all);
  env_.set("PATH", bin.string());
  EXPECT_EQ(call("spotify_installed").json, "true");
  EXPECT_EQ(call("spotify_open").json, "true");
  // The script runs as a process of its own, so its mark can appear after the command has
  // answered.
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(mark); }));

  // Running from a place the installed check does not know: raised.
  env_.set("PATH", std::nullopt);
  // With PATH gone again, just the running player can make spotify_open succeed. It must be raised
  // once, and the list of opened pages must stay at the one from the start.
  FakePlayer player(Json{{"title", "Song"}});
  ASSERT_TRUE(player.ready());
  sync_spotify_watcher({"integration_spotify"});
  ASSERT_TRUE(running_read());
  EXPECT_EQ(call("spotify_open").json, "true");
  EXPECT_EQ(player.count("Raise"), 1);
  EXPECT_EQ(opened_.size(), 1u);
}

}  // namespace
