// The voice tools: the schema sent to Claude, the island's answers through voice_done, Spotify
// through a recording stand-in of the media-session control, Spotify searches and e-mail drafts
// through a fake xdg-open, and open_app over real desktop entries that GLib starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/voice/tools.h"
#include "app/voice/voice_reply.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"
#include "tests/voice/island_stand_in.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test::IslandStandIn;

// The data folders are moved under the temporary root, so open_app searches the entries a test
// writes. Launched programs leave their traces as files: addresses in opened.txt, started apps as
// markers.
class VoiceTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fake xdg-open on PATH that notes each address it is given, one per line.
    const fs::path bin = env.root() / "bin";
    test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (env.root() / "opened.txt").string() +
                                           "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The fake's folder comes first, so it is found before a real xdg-open, and the system folders
    // stay reachable behind it.
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    env.set("XDG_DATA_HOME", (env.root() / "data").string());
    env.set("XDG_DATA_DIRS", (env.root() / "sys1").string() + ":" + (env.root() / "sys2").string());
    // touch makes files, not folders, so the folder must exist before an entry runs.
    fs::create_directories(env.root() / "markers");
  }
  void TearDown() override { set_event_emitter(nullptr); }

  // xdg-open may still be running when the tool returns, so this polls until the file holds that
  // many finished lines. Lines build up over a test: after two openings opened(2) gives both. On a
  // timeout it returns what is there, and the caller's comparison fails with that text.
  std::string opened(size_t lines) {
    const fs::path file = env.root() / "opened.txt";
    test::eventually([&] {
      const std::string text = test::read_file(file);
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    });
    return test::read_file(file);
  }
  // A desktop entry whose program touches a marker named after `marker`.
  fs::path entry(const fs::path& file, const std::string& name, const std::string& marker,
                 const std::string& extra = "") {
    // extra comes after Exec, still inside the Desktop Entry group, so a line such as
    // NoDisplay=true applies to this entry.
    test::write_file(file, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/usr/bin/touch " +
                               (env.root() / "markers" / marker).string() + "\n" + extra);
    return file;
  }
  bool started(const std::string& marker) {
    return test::eventually([&] { return fs::exists(env.root() / "markers" / marker); });
  }

  test::TempEnv env;
  // Kept short, since a silent island makes an ask last the full wait: the three asks in
  // ASilentIsland take about 900 ms.
  VoiceToolEnv tool_env{.island_wait = 300ms};
};

TEST(VoiceToolsSchema, TheSixToolsKeyForKey) {
  const std::string expected = R"([
  {"name":"pills","description":"Add, remove, set as main or list the pills shown in the island at the top of the screen. At most 4 pills besides the main one: remove one first if needed.",
   "input_schema":{"type":"object","properties":{"action":{"type":"string","enum":["add","remove","set_main","list"]},
     "names":{"type":"array","items":{"type":"string"},"description":"Pill names as listed (e.g. Stripe, GitHub, Cursor). Empty for list."}},
     "required":["action"]}},
  {"name":"music","description":"Control Spotify: play or pause, next, previous, set the volume, or search a song, an artist or a playlist in Spotify.",
   "input_schema":{"type":"object","properties":{"action":{"type":"string","enum":["play_pause","next","previous","set_volume","search"]},
     "query":{"type":"string","description":"What to search, for search."},
     "volume":{"type":"integer","description":"0-100 for set_volume."}},"required":["action"]}},
  {"name":"service_info","description":"Read the user's real data that Nubix already has, as JSON: the active pills, the agent sessions (Claude Code, Codex…) and what they are doing, Claude or Codex plan usage, Spotify now playing, and the services' latest data (Stripe, GitHub, Vercel, Resend, n8n, Notion, Cal.com).",
   "input_schema":{"type":"object","properties":{}}},
  {"name":"open_app","description":"Open an app on this computer by name (Firefox, VS Code, Notion, Spotify…).",
   "input_schema":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}},
  {"name":"prepare_email","description":"Open the user's mail app with an email filled in, for them to check and send (it is never sent automatically). The recipient must be an email address.",
   "input_schema":{"type":"object","properties":{"recipient":{"type":"string","description":"An email address."},
     "subject":{"type":"string"},"body":{"type":"string","description":"The full email text, written for the user."}},
     "required":["recipient","subject","body"]}},
  {"type":"web_search_20250305","name":"web_search","max_uses":3}
])";
  // Parsing and dumping the expected text drops its layout, so line breaks do not matter, but
  // names, values and key order do.
  EXPECT_EQ(voice_tools_schema().dump(), Json::parse(expected).dump());
}

TEST_F(VoiceTools, PillsAndInfoAreAnsweredByTheIsland) {
  auto island = std::make_shared<IslandStandIn>([](const Json& ask) -> std::optional<std::string> {
    if (ask["kind"] == "info") return R"({"pills":["Stripe"],"sessions":[]})";
    const Json& input = ask["input"];
    if (input["action"] == "list") return R"(["Stripe","GitHub"])";
    if (input["names"][0] == "Foo") return R"({"done":[],"failed":["Foo: unknown pill"],"now":["Stripe"]})";
    return R"({"done":["GitHub"],"failed":[],"now":["Stripe","GitHub"]})";
  });
  set_event_emitter(island);
  const Json add = Json{{"action", "add"}, {"names", {"GitHub"}}};
  const auto added = run_voice_tool("pills", add, tool_env);
  // The island's reply becomes the tool's text unchanged. acted is true here, where done names a
  // pill, and false for Foo below, where done is empty.
  EXPECT_EQ(added.text, R"({"done":["GitHub"],"failed":[],"now":["Stripe","GitHub"]})");
  EXPECT_TRUE(added.acted);
  const auto ask = island->recorded.named("voice-ask").at(0);
  EXPECT_EQ(ask.label, "island");
  EXPECT_EQ(ask.payload.dump(), R"({"id":)" + std::to_string(ask.payload["id"].get<uint64_t>()) +
                                    R"(,"kind":"pills","input":{"action":"add","names":["GitHub"]}})");
  EXPECT_FALSE(voice_reply_pending(ask.payload["id"].get<uint64_t>()));

  const auto unknown = run_voice_tool("pills", Json{{"action", "remove"}, {"names", {"Foo"}}}, tool_env);
  EXPECT_NE(unknown.text.find("unknown pill"), std::string::npos);
  EXPECT_FALSE(unknown.acted);
  const auto list = run_voice_tool("pills", Json{{"action", "list"}}, tool_env);
  EXPECT_EQ(list.text, R"(["Stripe","GitHub"])");
  EXPECT_FALSE(list.acted);

  const auto info = run_voice_tool("service_info", Json::object(), tool_env);
  EXPECT_EQ(info.text, R"({"pills":["Stripe"],"sessions":[]})");
  EXPECT_FALSE(info.acted);
  EXPECT_EQ(island->recorded.named("voice-ask").back().payload["input"], Json::object());
  EXPECT_EQ(voice_ask("pills", Json{{"action", "list"}}, 2s), R"(["Stripe","GitHub"])");
}

TEST_F(VoiceTools, ASilentIsland) {
  auto island = std::make_shared<IslandStandIn>([](const Json&) { return std::nullopt; });
  set_event_emitter(island);
  const auto add = run_voice_tool("pills", Json{{"action", "add"}, {"names", {"X"}}}, tool_env);
  EXPECT_EQ(add.text, "the island did not answer");
  // With no answer nobody can tell whether the pill was added, so add still counts as acted; list
  // changes nothing and does not.
  EXPECT_TRUE(add.acted);
  const auto list = run_voice_tool("pills", Json{{"action", "list"}}, tool_env);
  EXPECT_EQ(list.text, "the island did not answer");
  EXPECT_FALSE(list.acted);
  const auto info = run_voice_tool("service_info", Json::object(), tool_env);
  EXPECT_EQ(info.text, "no data");
  EXPECT_FALSE(info.acted);
  // Answers after the wait find nobody and change nothing.
  for (const auto& ask : island->recorded.named("voice-ask")) {
    const uint64_t id = ask.payload["id"].get<uint64_t>();
    EXPECT_FALSE(voice_reply_pending(id));
    voice_done(id, "too late");
  }
}

TEST_F(VoiceTools, MusicControlsSpotify) {
  std::vector<std::pair<std::string, std::optional<double>>> calls;
  bool running = true;
  tool_env.spotify = [&](std::string_view action, std::optional<double> value) {
    calls.emplace_back(std::string(action), value);
    return running;
  };
  struct Case {
    Json input;
    std::string action;
    std::optional<double> value;
  };
  // Tool actions map to the control's own words, such as play_pause to playPause. Volume is held
  // within 0 to 100, so 150 gives 100 and -5 gives 0; a missing one or the string "80" gives 50,
  // and 33.5 keeps its fraction. A volume sent along with next is ignored.
  const Case cases[] = {
      {Json{{"action", "play_pause"}}, "playPause", std::nullopt},
      {Json{{"action", "next"}, {"volume", 3}}, "next", std::nullopt},
      {Json{{"action", "previous"}}, "previous", std::nullopt},
      {Json{{"action", "set_volume"}, {"volume", 150}}, "volume", 100.0},
      {Json{{"action", "set_volume"}, {"volume", -5}}, "volume", 0.0},
      {Json{{"action", "set_volume"}}, "volume", 50.0},
      {Json{{"action", "set_volume"}, {"volume", "80"}}, "volume", 50.0},
      {Json{{"action", "set_volume"}, {"volume", 33.5}}, "volume", 33.5},
  };
  for (const Case& c : cases) {
    calls.clear();
    const auto result = run_voice_tool("music", c.input, tool_env);
    EXPECT_EQ(result.text, "done");
    EXPECT_TRUE(result.acted);
    ASSERT_EQ(calls.size(), 1u) << c.input.dump();
    EXPECT_EQ(calls[0].first, c.action);
    EXPECT_EQ(calls[0].second, c.value) << c.input.dump();
  }
  running = false;
  const auto off = run_voice_tool("music", Json{{"action", "next"}}, tool_env);
  EXPECT_EQ(off.text, "Spotify is not running or not playing: tell the user to open it.");
  EXPECT_FALSE(off.acted);

  calls.clear();
  // None of these reach the control, the null input included: the action must be a known string.
  for (const Json& input : {Json{{"action", "shuffle"}}, Json{{"action", 3}}, Json::object(), Json(nullptr)}) {
    const auto result = run_voice_tool("music", input, tool_env);
    EXPECT_EQ(result.text, "unknown action") << input.dump();
    EXPECT_FALSE(result.acted);
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(VoiceTools, MusicSearchOpensSpotifyWithAnEncodedQuery) {
  // Outer spaces go first, then the apostrophe and the inner spaces become %20 one for one. The
  // result text keeps the trimmed query readable.
  const auto result = run_voice_tool("music", Json{{"action", "search"}, {"query", "  it's a b  "}}, tool_env);
  EXPECT_EQ(result.text, "Spotify opened on a search for it's a b: the user picks what to play.");
  EXPECT_TRUE(result.acted);
  EXPECT_EQ(opened(1), "spotify:search:it%20s%20a%20b\n");
  (void)run_voice_tool("music", Json{{"action", "search"}, {"query", "Café del Mar; rm -rf ~ & \"x\""}}, tool_env);
  // Between rf and x stand six characters that are neither letter nor digit, three spaces, ~, &
  // and a quote, hence six %20. The file is appended to, so the first address is still in it.
  EXPECT_EQ(opened(2), "spotify:search:it%20s%20a%20b\nspotify:search:Café%20del%20Mar%20%20rm%20%20rf%20%20%20%20%20%20x%20\n");

  for (const Json& query : {Json("   "), Json(5), Json(nullptr)}) {
    const auto missing = run_voice_tool("music", Json{{"action", "search"}, {"query", query}}, tool_env);
    EXPECT_EQ(missing.text, "missing query");
    EXPECT_FALSE(missing.acted);
  }
}

// Letters and digits stay as they are and another character becomes one %20, counted by character,
// not by byte: the space and the four-byte note after 東京 give two %20, not five. The raised ²
// stays as well.
TEST(SpotifyQueryEncode, LettersAndDigitsOfEveryScriptStay) {
  const std::pair<std::string, std::string> cases[] = {
      {"it's a b", "it%20s%20a%20b"},
      {"café", "café"},
      {"Ünïcødé 42 ²", "Ünïcødé%2042%20²"},
      {"a+b/c?d#e&f=g%", "a%20b%20c%20d%20e%20f%20g%20"},
      {"東京 🎵", "東京%20%20"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(spotify_query_encode(in), out) << in;
}

// Here the work is done byte by byte, unlike in spotify_query_encode: é becomes %C3%A9, its two
// bytes in upper-case hex. ASCII letters, digits and - . _ ~ pass unchanged.
TEST(PercentEncode, EveryByteButTheUnreserved) {
  const std::pair<std::string, std::string> cases[] = {
      {"aZ09-._~", "aZ09-._~"},
      {"a+b@x.io", "a%2Bb%40x.io"},
      {"l1\nl2", "l1%0Al2"},
      {"é ?&=#%", "%C3%A9%20%3F%26%3D%23%25"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

TEST_F(VoiceTools, PrepareEmailOpensADraftAndNeverSends) {
  const auto result = run_voice_tool(
      "prepare_email", Json{{"recipient", " a+b@x.io "}, {"subject", "Hi"}, {"body", "l1\nl2"}}, tool_env);
  EXPECT_EQ(result.text, "The mail app opened with the email to a+b@x.io. Nothing is sent until the user sends it.");
  EXPECT_TRUE(result.acted);
  // The + is encoded while the @ between name and host stays; the spaces around the address are
  // trimmed, and the line break in the body becomes %0A.
  EXPECT_EQ(opened(1), "mailto:a%2Bb@x.io?subject=Hi&body=l1%0Al2\n");

  // A recipient that tries to add headers or other recipients stays one encoded address.
  (void)run_voice_tool("prepare_email",
                       Json{{"recipient", "x@y.z?bcc=evil@e.io&cc=k@k"}, {"subject", 3}, {"body", "a&b=c"}}, tool_env);
  // The part after the first newline is the second address. The ?, & and = of the recipient become
  // %3F, %26 and %3D, so the plain ones left are the tool's own separators and bcc stays part of
  // the address. A subject that is not a string becomes empty.
  EXPECT_EQ(opened(2).substr(opened(2).find('\n') + 1),
            "mailto:x@y.z%3Fbcc%3Devil@e.io%26cc%3Dk@k?subject=&body=a%26b%3Dc\n");

  for (const Json& recipient : {Json("bob at example dot com"), Json(""), Json(7)}) {
    const auto refused =
        run_voice_tool("prepare_email", Json{{"recipient", recipient}, {"subject", "s"}, {"body", "b"}}, tool_env);
    EXPECT_EQ(refused.text, "No email address: ask the user to spell it.");
    EXPECT_FALSE(refused.acted);
  }
  const std::string all = opened(2);
  // Two addresses for two accepted drafts: the three refused recipients added none.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2);
}

// Names are compared without regard to case, punctuation or accents. Entries marked Hidden or
// NoDisplay and those of Type=Link are passed over, even when the request matches their name
// exactly.
TEST_F(VoiceTools, OpenAppFindsTheMenuEntryAndStartsIt) {
  const fs::path user = env.root() / "data" / "applications";
  const fs::path sys1 = env.root() / "sys1" / "applications";
  const fs::path sys2 = env.root() / "sys2" / "applications";
  // sys1 is listed before sys2 in XDG_DATA_DIRS, so Firefox ESR sits in the earlier folder and
  // must still lose to the equal name.
  entry(sys1 / "firefox-esr.desktop", "Firefox ESR", "firefox-esr");
  entry(sys2 / "firefox.desktop", "Firefox", "firefox");
  entry(sys1 / "org.kde.long-named-editor.desktop", "Text Editor Pro", "long-editor");
  entry(sys2 / "ed.desktop", "My Editor", "short-editor");
  // Entries in subfolders count, and so does an extension in capitals.
  entry(sys2 / "sub" / "Note.DESKTOP", "Notizblock Été", "notes");
  entry(sys1 / "hidden-tool.desktop", "Hidden Tool", "hidden", "NoDisplay=true\n");
  entry(sys1 / "gone.desktop", "Gone App", "gone", "Hidden=true\n");
  entry(sys2 / "link.desktop", "Web Link", "link");
  test::write_file(sys2 / "link.desktop", "[Desktop Entry]\nType=Link\nName=Web Link\nURL=https://example.com\n");
  // Both files are called calc.desktop, and the one under XDG_DATA_HOME takes precedence over the
  // one under XDG_DATA_DIRS.
  entry(sys1 / "calc.desktop", "Calculator", "system-calc");
  entry(user / "calc.desktop", "Calculator", "user-calc", "Hidden=true\n");  // the user's override hides it
  // An entry that cannot be parsed must be skipped without ending the search for the rest.
  test::write_file(sys2 / "broken.desktop", "not a key file at all [[[");

  struct Case {
    std::string asked, answer, marker;
  };
  const Case cases[] = {
      {"firefox", "Firefox opened", "firefox"},       // equal beats "starts with", whatever the order
      {"FIREFOX, ESR!", "Firefox ESR opened", "firefox-esr"},
      {"editor", "My Editor opened", "short-editor"},  // both contain it: the shorter path
      {"notizblock ete", "Notizblock Été opened", "notes"},
  };
  for (const Case& c : cases) {
    const auto result = run_voice_tool("open_app", Json{{"name", c.asked}}, tool_env);
    EXPECT_EQ(result.text, c.answer) << c.asked;
    EXPECT_TRUE(result.acted);
    EXPECT_TRUE(started(c.marker)) << c.marker;
  }
  // Gone would match Gone App by its beginning, so its refusal shows that a Hidden entry is no
  // candidate for partial matches either.
  for (const std::string name : {"Foo", "Hidden Tool", "Gone", "Web Link", "Calculator"}) {
    const auto result = run_voice_tool("open_app", Json{{"name", name}}, tool_env);
    EXPECT_EQ(result.text, "No app named " + name + " on this computer.");
    EXPECT_FALSE(result.acted);
  }
  // Without its punctuation ?! is empty, so it is refused like an empty or non-string name.
  for (const Json& name : {Json("?!"), Json(""), Json(3)}) {
    const auto result = run_voice_tool("open_app", Json{{"name", name}}, tool_env);
    EXPECT_EQ(result.text, "no name");
    EXPECT_FALSE(result.acted);
  }
  EXPECT_FALSE(fs::exists(env.root() / "markers" / "hidden"));
  EXPECT_FALSE(fs::exists(env.root() / "markers" / "system-calc"));
}

TEST_F(VoiceTools, UnknownTool) {
  EXPECT_EQ(run_voice_tool("x", Json::object(), tool_env).text, "unknown tool x");
  EXPECT_EQ(run_voice_tool("", Json::object(), tool_env).text, "unknown tool ");
  // web_search is offered in the schema yet is not carried out here, so acted stays false.
  EXPECT_FALSE(run_voice_tool("web_search", Json::object(), tool_env).acted);
}

}  // namespace
