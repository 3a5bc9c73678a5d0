// The Spotify watcher and its actions against a fake media player on a private session bus
// (tests/support/fake_mpris_player.py) and a private sound server where a copy of pacat named
// "spotify" plays into a null sink, as Spotify's own playback stream would.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/foundation/events.h"
#include "app/foundation/util.h"
#include "app/integrations/spotify.h"
#include "app/integrations/spotify_control.h"
#include "tests/integrations/fake_player.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spotify_test::FakePlayer;
using spotify_test::source_dir;

// Wall-clock milliseconds with a fraction, the same scale as positionAt, so the two can be
// compared directly.
double now_ms() {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()) /
         1000.0;
}

// Counts this process's threads by the name the kernel keeps for them. That name is cut after 15
// characters; the one compared here has 14 and fits. A thread that ends during the loop reads as
// an empty name and is not counted.
int watcher_threads() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "bravik-spotify") ++n;
  }
  return n;
}

// The player reports times in microseconds: a length of 200 seconds, at second 15. The default
// title and the first artist carry extras that the watcher must cut, so tests wait for "Song" and
// expect "A".
Json song(const std::string& title = "Song - 2011 Remaster") {
  return {{"title", title},       {"artist", {"A feat. B", "C"}}, {"album", "Album"},
          {"length", 200'000'000}, {"position", 15'000'000},        {"status", "Playing"},
          {"trackid", "/com/spotify/track/abc"}};
}

class SpotifyWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", std::nullopt);  // no Spotify on PATH: not installed unless it runs
    set_event_emitter(events_);
  }
  void TearDown() override {
    sync_spotify_watcher({});
    // Waits for the thread to end before the emitter is removed, so a late state cannot leak into
    // the next test.
    EXPECT_TRUE(test::eventually([] { return watcher_threads() == 0; }));
    set_event_emitter(nullptr);
  }

  void start() { sync_spotify_watcher({"integration_spotify"}); }

  std::optional<Json> last_state() {
    auto all = events_->named("spotify");
    if (all.empty()) return std::nullopt;
    return all.back().payload;
  }
  // Waits for a "spotify" event that passes `pred`; the first such payload.
  std::optional<Json> wait_state(const std::function<bool(const Json&)>& pred) {
    // Searches from the first recorded event on, so a match sent before the call counts too. A
    // test that needs a newer one has to clear the events first. Empty if nothing matched in time.
    std::optional<Json> found;
    test::eventually([&] {
      for (const auto& e : events_->named("spotify"))
        if (pred(e.payload)) return found = e.payload, true;
      return false;
    });
    return found;
  }
  std::optional<Json> wait_title(const std::string& title) {
    // The null check comes first, because a state without a song has no title to look up.
    return wait_state([&](const Json& s) { return !s["track"].is_null() && s["track"]["title"] == title; });
  }
  std::vector<Json> artworks(const std::string& key) {
    std::vector<Json> out;
    for (const auto& e : events_->named("spotify-artwork"))
      if (e.payload["artUrl"] == key) out.push_back(e.payload);
    return out;
  }

  test::TempEnv env_;
  std::shared_ptr<test::RecordingEmitter> events_ = std::make_shared<test::RecordingEmitter>();
};

// A sound server whose only sink has a stream of a program named "spotify".
class SpotifyStream {
 public:
  // The stream must belong to a program called "spotify", hence the renamed copy. Playing
  // /dev/zero gives endless silence, so the stream stays for the whole test. The constructor waits
  // up to 20 seconds for the stream to be listed; without a sound server it stops early and
  // ready() gives false.
  explicit SpotifyStream(const fs::path& folder) {
    if (!server_.ready()) return;
    fs::create_directories(folder);
    program_ = folder / "spotify";
    fs::copy_file("/usr/bin/pacat", program_, fs::copy_options::overwrite_existing);
    pid_ = test::spawn({program_.string(), "--playback", "-d", "out", "--raw", "/dev/zero"});
    test::eventually([&] { return !index().empty(); }, 20s, 20ms);
  }
  // Runs before the members are destroyed, so the stream ends while its server is still there.
  ~SpotifyStream() { test::stop(pid_); }
  std::string index() {
    const std::string out = test::capture("/usr/bin/pactl list sink-inputs short 2>/dev/null");
    // The short list starts with the index, followed by a tab. With no stream the output is empty,
    // and so is the result.
    return out.substr(0, out.find_first_of("\t \n"));
  }
  bool set_percent(const std::string& percent) {
    return server_.pactl("set-sink-input-volume " + index() + " " + percent);
  }
  // The raw volume of the stream's first channel (65536 = 100 %).
  long raw_volume() {
    const std::string out = test::capture("/usr/bin/pactl list sink-inputs 2>/dev/null");
    const auto at = out.find("Volume:");
    if (at == std::string::npos) return -1;
    // The line has the form "Volume: front-left: 24576 / 38% ...". The search skips the 7
    // characters of "Volume:" and the spaces, then takes the next colon, the one after the channel
    // name, and reads the number behind it.
    const auto colon = out.find(':', out.find_first_not_of(' ', at + 7));
    return std::strtol(out.c_str() + colon + 1, nullptr, 10);
  }
  bool ready() { return server_.ready() && !index().empty(); }

 private:
  test::SoundServer server_{{"module-null-sink sink_name=out"}};
  fs::path program_;
  pid_t pid_ = -1;
};

TEST_F(SpotifyWatcher, RunsOnceWhileListedAndAStopEmitsTheResetStateOnce) {
  // Neither id equals the wanted one exactly, so no thread starts and no state is sent.
  sync_spotify_watcher({"Integration_spotify", "integration_spotify "});
  EXPECT_EQ(watcher_threads(), 0);
  EXPECT_TRUE(events_->events().empty());

  const uint64_t before = spotify_shared().generation;
  sync_spotify_watcher({"integration_resend", "integration_spotify"});
  // The same list again must not restart the watcher: the generation goes up by one for both calls
  // together.
  sync_spotify_watcher({"integration_resend", "integration_spotify"});
  EXPECT_EQ(spotify_shared().generation, before + 1);
  ASSERT_TRUE(wait_state([](const Json& s) { return s["running"] == false; }));
  EXPECT_EQ(watcher_threads(), 1);

  // Drops the states from the running phase, so what is counted below comes from the stop.
  events_->clear();
  sync_spotify_watcher({"integration_resend"});
  // Counting waits until the thread is gone, when it can send nothing more.
  ASSERT_TRUE(test::eventually([] { return watcher_threads() == 0; }));
  auto sent = events_->named("spotify");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, "island");
  // Parsing and dumping again removes the line break and spaces of the literal, while the order of
  // the keys still counts.
  EXPECT_EQ(sent[0].payload.dump(), Json::parse(R"({"running":false,"installed":false,"track":null,"playing":false,
    "position":0.0,"positionAt":0.0,"shuffle":false,"repeat":false,"volume":50})").dump());
}

TEST_F(SpotifyWatcher, FollowsThePlayerAsItComesAndGoes) {
  SpotifyStream stream(env_.root() / "bin");
  ASSERT_TRUE(stream.ready());
  // A fraction on purpose: the state has to show 46, the rounded value.
  ASSERT_TRUE(stream.set_percent("45.6%"));
  Json state = song();
  state["shuffle"] = true;
  // Looping a single track counts as repeat too.
  state["loop"] = "Track";
  auto player = std::make_unique<FakePlayer>(state);
  ASSERT_TRUE(player->ready());

  start();
  auto playing = wait_title("Song");
  ASSERT_TRUE(playing) << (last_state() ? last_state()->dump() : "no event");
  EXPECT_EQ((*playing)["running"], true);
  // PATH has no Spotify here, so installed is true just because the player runs. It turns false
  // once the player is gone.
  EXPECT_EQ((*playing)["installed"], true);
  EXPECT_EQ((*playing)["playing"], true);
  EXPECT_EQ((*playing)["track"]["artist"], "A");
  EXPECT_EQ((*playing)["track"]["album"], "Album");
  EXPECT_EQ((*playing)["track"]["duration"], 200.0);
  EXPECT_EQ((*playing)["position"], 15.0);
  EXPECT_EQ((*playing)["shuffle"], true);
  EXPECT_EQ((*playing)["repeat"], true);
  EXPECT_EQ((*playing)["volume"], 46);

  // Spotify closes: the last shuffle, repeat and volume stay.
  const double before = now_ms();
  // Destroying the fake player takes it off the bus. The time is taken before this, so positionAt
  // must fall between that moment and the check.
  player.reset();
  auto closed = wait_state([](const Json& s) { return s["running"] == false; });
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)["track"].is_null());
  EXPECT_EQ((*closed)["playing"], false);
  EXPECT_EQ((*closed)["position"], 0.0);
  EXPECT_GE((*closed)["positionAt"].get<double>(), before);
  EXPECT_LE((*closed)["positionAt"].get<double>(), now_ms());
  EXPECT_EQ((*closed)["shuffle"], true);
  EXPECT_EQ((*closed)["repeat"], true);
  EXPECT_EQ((*closed)["volume"], 46);
  EXPECT_EQ((*closed)["installed"], false);

  // It opens again, paused on another song.
  events_->clear();
  Json paused = song("Other");
  paused["status"] = "Paused";
  FakePlayer again(paused);
  ASSERT_TRUE(again.ready());
  auto other = wait_title("Other");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["playing"], false);
}

TEST_F(SpotifyWatcher, ABurstOfNotificationsIsReadAFewTimes) {
  FakePlayer player(song());
  ASSERT_TRUE(player.ready());
  start();
  ASSERT_TRUE(wait_title("Song"));
  // Forgets the reads made at start, so the count below belongs to the burst.
  player.forget();
  player.burst(50);
  // The marker comes after the 50 notifications, so once its title shows, the burst has been dealt
  // with.
  player.update({{"title", "Marker"}});
  ASSERT_TRUE(wait_title("Marker"));
  const int reads = player.count("GetAll");
  // At least one read is needed to see the marker. The upper bound leaves room for timing yet
  // fails if every notification causes a read.
  EXPECT_GE(reads, 1);
  EXPECT_LE(reads, 10);
}

TEST_F(SpotifyWatcher, AnotherPlayerIsNotSpotify) {
  FakePlayer vlc(song(), "org.mpris.MediaPlayer2.vlc");
  ASSERT_TRUE(vlc.ready());
  start();
  // Any first state will do: it proves the watcher has looked at the bus, which makes the zero
  // reads below mean something.
  auto state = wait_state([](const Json&) { return true; });
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["running"], false);
  EXPECT_EQ(vlc.count("GetAll"), 0);
}

TEST_F(SpotifyWatcher, ActionsReachThePlayerAndTheStreams) {
  SpotifyStream stream(env_.root() / "bin");
  ASSERT_TRUE(stream.ready());
  FakePlayer player(song());
  ASSERT_TRUE(player.ready());

  // Off: nothing is called.
  EXPECT_FALSE(apply_spotify_action("next", std::nullopt));
  EXPECT_EQ(player.count("Next"), 0);

  start();
  ASSERT_TRUE(wait_title("Song"));

  // Seconds go in, microseconds reach the player. The song lasts 200 seconds, so 500 ends at 199;
  // negative and missing values give 0.
  const struct {
    std::optional<double> value;
    int64_t micros;
    double position;
  } seeks[] = {{30, 30'000'000, 30}, {500, 199'000'000, 199}, {-3, 0, 0}, {std::nullopt, 0, 0}};
  for (const auto& s : seeks) {
    player.forget();
    // With the history empty, the state found below must come from this seek, sent before the
    // action returned. A fresh positionAt goes with the new position.
    events_->clear();
    const double before = now_ms();
    ASSERT_TRUE(apply_spotify_action("seek", s.value));
    auto calls = player.calls();
    Json expected = Json::array({"SetPosition", "/com/spotify/track/abc", s.micros});
    EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << calls.dump();
    auto state = last_state();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["position"], s.position);
    EXPECT_GE((*state)["positionAt"].get<double>(), before);
  }

  // The state shows the rounded 38, but the stream gets the exact value: 0.375 × 65536 = 24576.
  ASSERT_TRUE(apply_spotify_action("volume", 37.5));
  EXPECT_EQ((*last_state())["volume"], 38);
  EXPECT_EQ(stream.raw_volume(), 24576);  // 37.5 % of 65536

  // Any value other than 0 switches on, so 0.5 turns shuffle on. Repeat is set as "Playlist" for
  // on and "None" for off.
  const struct {
    const char* action;
    double value;
    Json set;
    const char* key;
  } switches[] = {
      {"repeat", 1, {"Set", "LoopStatus", "Playlist"}, "repeat"},
      {"repeat", 0, {"Set", "LoopStatus", "None"}, "repeat"},
      {"shuffle", 0.5, {"Set", "Shuffle", true}, "shuffle"},
  };
  for (const auto& s : switches) {
    player.forget();
    ASSERT_TRUE(apply_spotify_action(s.action, s.value)) << s.action;
    auto calls = player.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), s.set), calls.end()) << calls.dump();
    EXPECT_EQ((*last_state())[s.key], s.value != 0);
  }

  player.forget();
  EXPECT_TRUE(apply_spotify_action("playPause", std::nullopt));
  EXPECT_TRUE(apply_spotify_action("next", std::nullopt));
  EXPECT_TRUE(apply_spotify_action("previous", std::nullopt));
  // Action names are case-sensitive: "PlayPause" is refused, which is why the player's count of
  // that call stays at 1.
  for (const char* bad : {"PlayPause", "pause", "skip"}) EXPECT_FALSE(apply_spotify_action(bad, std::nullopt));
  EXPECT_EQ(player.count("PlayPause"), 1);
  EXPECT_EQ(player.count("Next"), 1);
  EXPECT_EQ(player.count("Previous"), 1);

  // The player's "no": a Can… property that is false.
  player.update({{"canControl", false}, {"canGoNext", false}});
  player.forget();
  EXPECT_FALSE(apply_spotify_action("shuffle", 1));
  EXPECT_FALSE(apply_spotify_action("next", std::nullopt));
  EXPECT_EQ(player.count("Set") + player.count("Next"), 0);

  // The last read found no Spotify: nothing is called, even though the player is there.
  {
    // The watcher thread shares this state, so it is changed under its lock.
    std::lock_guard lock(spotify_shared().lock);
    spotify_shared().state.running = false;
  }
  player.forget();
  EXPECT_FALSE(apply_spotify_action("playPause", std::nullopt));
  EXPECT_EQ(player.count("PlayPause"), 0);
}

// Off, a refresh returns nothing and stays silent. On, it sends one event before it returns, with
// the same state it hands back.
TEST_F(SpotifyWatcher, RefreshReadsOnlyWhileActive) {
  FakePlayer player(song());
  ASSERT_TRUE(player.ready());
  EXPECT_FALSE(refresh_spotify());
  EXPECT_TRUE(events_->events().empty());

  start();
  ASSERT_TRUE(wait_title("Song"));
  events_->clear();
  auto state = refresh_spotify();
  ASSERT_TRUE(state);
  auto sent = events_->named("spotify");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, spotify_state_json(*state));
  EXPECT_EQ(state->track->title, "Song");
}

class SpotifyArtworkTest : public SpotifyWatcher {
 protected:
  // Rebuilds the artwork key the watcher will use. The id is hashed from the texts before the
  // clean-up, so the artist is the song's whole list joined with a comma. The duration is not part
  // of the hash, so 1 is enough.
  std::string key(const std::string& title) { return *build_spotify_track(title, "A feat. B, C", "Album", 1)->artUrl; }
  // Shows a track with the given cover and waits until its read (artwork step included) is done:
  // a marker track with a good cover follows, and the watcher handles reads one after the other.
  void show(FakePlayer& player, const std::string& title, const std::string& art_url) {
    Json s = song(title);
    s["artUrl"] = art_url;
    // Counted before the update, so showing a title a second time waits for a new read and is not
    // satisfied by the old one.
    const size_t seen = reads_of(title);
    player.update(s);
    ASSERT_TRUE(test::eventually([&] { return reads_of(title) > seen; })) << title;
    static int markers = 0;  // the cache outlives each test: every marker is a new track
    const std::string marker = "marker " + std::to_string(++markers);
    s = song(marker);
    s["artUrl"] = "file://" + good_.string();
    player.update(s);
    // The artwork event for the marker proves that the read before it is finished, so a test may
    // then claim that a bad cover sent nothing.
    ASSERT_TRUE(test::eventually([&] { return !artworks(key(marker)).empty(); })) << marker;
  }
  // Compares with the cleaned title, so the titles used in these tests must be ones the clean-up
  // leaves alone.
  size_t reads_of(const std::string& title) {
    size_t n = 0;
    for (const auto& e : events_->named("spotify"))
      if (!e.payload["track"].is_null() && e.payload["track"]["title"] == title) ++n;
    return n;
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = env_.root() / "art" / name;
    test::write_file(p, bytes);
    return p;
  }
  // Not a real picture: the PNG signature and filler up to the wanted size, which is enough
  // because the type is told from the first bytes. Another fill gives different contents of equal
  // size.
  static std::string png(size_t size, char fill = 'x') {
    std::string b("\x89PNG\r\n\x1a\n", 8);
    if (size > b.size()) b.append(size - b.size(), fill);
    return b.substr(0, size);
  }
  void SetUp() override {
    SpotifyWatcher::SetUp();
    good_ = file("good.png", png(64));
  }
  fs::path good_;
};

TEST_F(SpotifyArtworkTest, ReadsLocalCoversWithinTheCapAndRetriesUnknownTypes) {
  FakePlayer player(song());
  ASSERT_TRUE(player.ready());
  start();
  ASSERT_TRUE(wait_title("Song"));

  show(player, "empty", "file://" + file("empty.png", "").string());
  EXPECT_TRUE(artworks(key("empty")).empty());
  show(player, "too big", "file://" + file("big.png", png(kArtworkMaxBytes + 1)).string());
  EXPECT_TRUE(artworks(key("too big")).empty());
  // Exactly at the limit is still accepted; the file above was one byte over.
  const std::string exact = png(kArtworkMaxBytes);
  const std::string folder = file("exact cover.png", exact).parent_path().string();
  // The file on disk has a space in its name, so the cover is found just if %20 is decoded.
  show(player, "exact", "file://" + folder + "/exact%20cover.png");
  auto sent = artworks(key("exact"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["dataUrl"], "data:image/png;base64," + base64_encode(exact));

  // The literal ends at its first NUL when it becomes a string, so the file holds three bytes.
  // They match no known picture type.
  const fs::path bmp = file("cover.bmp", "BM\x36\x00\x00\x00");
  show(player, "bitmap", "file://" + bmp.string());
  EXPECT_TRUE(artworks(key("bitmap")).empty());
  // Same path, now with a PNG signature. A picture that failed must not be remembered as failed,
  // or the second showing would send nothing.
  test::write_file(bmp, png(100));
  show(player, "bitmap", "file://" + bmp.string());  // the same track read again tries the picture again
  EXPECT_EQ(artworks(key("bitmap")).size(), 1u);
}

TEST_F(SpotifyArtworkTest, TheThirteenthTrackPushesTheOldestCoverOut) {
  FakePlayer player(song());
  ASSERT_TRUE(player.ready());
  start();
  ASSERT_TRUE(wait_title("Song"));

  const fs::path first = file("first.png", png(80, 'a'));
  show(player, "first", "file://" + first.string());
  ASSERT_EQ(artworks(key("first")).size(), 1u);
  // Twelve other covers: the markers in between are six more.
  std::vector<fs::path> others;
  for (int i = 0; i < 6; ++i) {
    others.push_back(file("other" + std::to_string(i) + ".png", png(90, static_cast<char>('b' + i))));
    show(player, "other " + std::to_string(i), "file://" + others.back().string());
  }
  // Both files change on disk after their covers were read. Old contents in a later event
  // therefore mean the cache answered, and new contents mean the file was read again.
  test::write_file(first, png(80, 'z'));
  test::write_file(others.back(), png(90, 'z'));
  // The last one comes from the cache, the first is read again.
  show(player, "other 5", "file://" + others.back().string());
  show(player, "first", "file://" + first.string());
  auto last = artworks(key("other 5"));
  // A cached cover is sent again as well, so there are two events with equal data.
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[1]["dataUrl"], last[0]["dataUrl"]);
  auto again = artworks(key("first"));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["dataUrl"], "data:image/png;base64," + base64_encode(png(80, 'z')));
}

TEST_F(SpotifyArtworkTest, DownloadsHttpsCoversWithinTheCap) {
  const fs::path tls = env_.root() / "tls";
  fs::create_directories(tls);
  // Makes a throwaway certificate for a server reached by IP address. The address has to be in
  // subjectAltName, where TLS clients look for it when they check an IP.
  ASSERT_EQ(std::system(("/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                         (tls / "key.pem").string() + " -out " + (tls / "cert.pem").string() + " >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string cover = png(200);
  // Written into the art folder, which is the one the server is given below.
  file("web.png", cover);
  file("huge.png", png(kArtworkMaxBytes + 1));
  const fs::path port_file = tls / "port";
  test::Running server{test::spawn({"/usr/bin/python3", source_dir() + "/tests/support/https_file_server.py",
                                    (env_.root() / "art").string(), (tls / "cert.pem").string(),
                                    (tls / "key.pem").string(), port_file.string()})};
  // The port is not known beforehand: the server writes it to this file, so the base URL can be
  // built after the file exists.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(port_file); }, 20s, 20ms));
  const std::string base = "https://127.0.0.1:" + test::read_file(port_file) + "/";
  // The certificate is self-signed, so the download has to be told to accept it as its own
  // authority.
  set_spotify_artwork_ca_file((tls / "cert.pem").string());

  FakePlayer player(song());
  ASSERT_TRUE(player.ready());
  start();
  ASSERT_TRUE(wait_title("Song"));
  show(player, "web", base + "web.png");
  auto sent = artworks(key("web"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["dataUrl"], "data:image/png;base64," + base64_encode(cover));
  show(player, "huge", base + "huge.png");
  EXPECT_TRUE(artworks(key("huge")).empty());
  // Skipping five characters drops "https" and keeps the rest from "://" on, so this is the same
  // address under plain http. No cover may come from it.
  show(player, "plain http", "http" + base.substr(5) + "web.png");
  EXPECT_TRUE(artworks(key("plain http")).empty());
  set_spotify_artwork_ca_file("");
}

}  // namespace
