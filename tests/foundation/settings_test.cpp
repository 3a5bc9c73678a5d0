#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/foundation/settings.h"

namespace {

std::string compact(const Settings& s) {
  std::string out;
  serialize_settings(s, out);
  return out;
}

Settings read_ok(const std::string& text) {
  auto r = settings_from_value(Json::parse(text));
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error());
  return r.value_or(Settings{});
}

TEST(SettingsRecord, DefaultRecordCompactTextIsExact) {
  const std::string expected =
      R"({"soundEnabled":true,"soundVolume":0.12,"autoCloseInterval":15.0,"openOnHover":false,)"
      R"("absenceInterval":180.0,"activeIntegrations":["integration_resend","integration_n8n",)"
      R"("integration_vercel","integration_github"],"mainPill":"integration_claude","screen":"primary",)"
      R"("side":"center","sideY":200.0,"sideX":0.0,"autostart":false,"hooksInstalled":false,)"
      R"("hooksNewAccounts":null,"ponteDir":"","nodePath":"","vscodePath":"","model":"claude-opus-5",)"
      R"("showPlanInDodad":false,"planRelayInstalled":false,"showCodexPlanInDodad":false,)"
      R"("chatProvider":"anthropic","chatModels":{},"ollamaUrl":"","lmstudioUrl":"","customUrl":"",)"
      R"("shortcuts":{},"mochiOutfit":"auto","pillColors":{},"language":"",)"
      R"("desktopMochi":{"onDesktop":false,"spot":null},"phoneLink":false,"phoneChat":false,)"
      R"("phoneChatModels":[],"phoneDetails":false,"phoneAnswers":false,"phoneDiffs":false,)"
      R"("phoneUsage":false,"phoneRecap":false,"phoneServices":[],"phoneRelay":false,)"
      R"("phoneRelayUrl":"","showClock":false})";
  EXPECT_EQ(compact(default_settings()), expected);
  EXPECT_EQ(settings_to_value(default_settings()).size(), kSettingsFieldCount);
}

TEST(SettingsRecord, ReadsAcceptedValues) {
  EXPECT_EQ(read_ok("{}"), default_settings());

  Settings s = read_ok(R"({"sideY":150})");
  Settings expected;
  expected.sideY = 150;
  EXPECT_EQ(s, expected);
  EXPECT_NE(compact(s).find(R"("sideY":150.0)"), std::string::npos);

  // Other capitals name no field; unknown keys are skipped whatever their value.
  EXPECT_EQ(read_ok(R"({"SoundEnabled":false,"extra":{"a":[1,2]},"more":[1,2,3]})"), default_settings());

  EXPECT_FALSE(read_ok(R"({"hooksNewAccounts":null})").hooksNewAccounts.has_value());
  EXPECT_EQ(read_ok(R"({"hooksNewAccounts":false})").hooksNewAccounts, std::optional<bool>(false));
  EXPECT_EQ(read_ok(R"({"soundVolume":-3})").soundVolume, -3.0);  // no clamping
  EXPECT_EQ(read_ok(R"({"side":"  nowhere "})").side, "  nowhere ");  // no word list, no trimming

  Settings nested = read_ok(
      R"({"shortcuts":{"b":{},"a":["Ctrl+A",false]},)"
      R"("desktopMochi":{"onDesktop":true,"spot":{"space":"layer","y":2,"x":1.5}}})");
  EXPECT_EQ(nested.shortcuts.at("b"), (Binding{"", true}));
  EXPECT_EQ(nested.shortcuts.at("a"), (Binding{"Ctrl+A", false}));
  ASSERT_TRUE(nested.desktopMochi.spot.has_value());
  EXPECT_EQ(*nested.desktopMochi.spot, (DesktopSpot{1.5, 2, "layer"}));
  EXPECT_FALSE(read_ok(R"({"desktopMochi":{"onDesktop":true,"spot":null}})").desktopMochi.spot.has_value());

  // The positional form: element i is field i; missing trailing elements keep their defaults.
  Settings positional = read_ok("[false]");
  expected = default_settings();
  expected.soundEnabled = false;
  EXPECT_EQ(positional, expected);
  Json forty_three = settings_to_value(default_settings());
  Json as_array = Json::array();
  for (auto& [k, v] : forty_three.items()) as_array.push_back(v);
  EXPECT_EQ(read_ok(as_array.dump()), default_settings());
}

TEST(SettingsRecord, RefusesValuesThatDoNotFitNamingTheKey) {
  struct Case {
    const char* json;
    const char* names;
  };
  const Case cases[] = {
      {R"({"soundEnabled":1})", "soundEnabled"},
      {R"({"soundEnabled":null})", "soundEnabled"},
      {R"({"soundEnabled":"true"})", "soundEnabled"},
      {R"({"soundVolume":"0.1"})", "soundVolume"},
      {R"({"mainPill":3})", "mainPill"},
      {R"({"activeIntegrations":["a",1]})", "activeIntegrations"},
      {R"({"chatModels":{"x":1}})", "chatModels"},
      {R"({"hooksNewAccounts":"yes"})", "hooksNewAccounts"},
      {R"({"shortcuts":{"a":{"keys":"x"},"b":7}})", "shortcuts"},
      {R"({"desktopMochi":null})", "desktopMochi"},
      {R"({"desktopMochi":{"spot":{"x":1,"y":2}}})", "space"},
      {R"({"desktopMochi":{"spot":{"space":"screen"}}})", "`x`"},
      {R"({"desktopMochi":{"spot":[1,2]}})", "desktopMochi"},
      {R"({"desktopMochi":[true,null,3]})", "desktopMochi"},
      {R"("settings")", "settings"},
      {"null", "settings"},
      {"7", "settings"},
  };
  for (const Case& c : cases) {
    auto r = settings_from_value(Json::parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().find(c.names), std::string::npos) << c.json << " -> " << r.error();
  }
  Json too_long = Json::array();
  for (int i = 0; i < 44; ++i) too_long.push_back(false);
  auto r = settings_from_value(too_long);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("44"), std::string::npos) << r.error();
}

TEST(SettingsRecord, WritersSortMapsAndWriteNonFiniteAsNull) {
  Settings s = read_ok(R"({"pillColors":{"z":"#1","b":"#2","a":"#3"}})");
  EXPECT_NE(compact(s).find(R"("pillColors":{"a":"#3","b":"#2","z":"#1"})"), std::string::npos);

  s.sideX = std::numeric_limits<double>::quiet_NaN();
  s.sideY = std::numeric_limits<double>::infinity();
  s.desktopMochi.spot = DesktopSpot{std::nan(""), 1, "screen"};
  const std::string text = compact(s);
  EXPECT_NE(text.find(R"("sideY":null,"sideX":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("spot":{"x":null,"y":1.0,"space":"screen"})"), std::string::npos) << text;
  auto back = settings_from_value(Json::parse(text));
  ASSERT_FALSE(back.has_value());
  EXPECT_NE(back.error().find("sideY"), std::string::npos) << back.error();

  // Shortest round-trip form for fractions.
  s = default_settings();
  s.soundVolume = 0.1 + 0.2;
  s.sideY = 1e21;
  auto again = settings_from_value(Json::parse(compact(s)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->soundVolume, s.soundVolume);
  EXPECT_EQ(again->sideY, s.sideY);
}

TEST(SettingsRecord, FullRecordRoundTripsAndPrettyTextLayout) {
  Settings s;
  s.hooksNewAccounts = true;
  s.chatModels = {{"openai", "gpt"}, {"anthropic", "claude"}};
  s.shortcuts = {{"dictate", Binding{"Ctrl+Alt+D", false}}};
  s.desktopMochi = {true, DesktopSpot{10, -4.25, "screen"}};
  s.phoneServices = {"github", "github"};
  s.language = "pt-BR";
  s.customUrl = "http://x/\"q\"\n";
  auto back = settings_from_value(settings_to_value(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);

  auto pretty = settings_pretty_text(s);
  ASSERT_TRUE(pretty.has_value());
  EXPECT_TRUE(pretty->starts_with("{\n  \"soundEnabled\": true,\n  \"soundVolume\": 0.12,\n"));
  EXPECT_NE(pretty->find("\"shortcuts\": {\n    \"dictate\": {\n      \"keys\": \"Ctrl+Alt+D\",\n"
                         "      \"enabled\": false\n    }\n  },"),
            std::string::npos)
      << *pretty;
  EXPECT_NE(pretty->find("\"phoneChatModels\": [],"), std::string::npos);
  EXPECT_NE(pretty->find("\"pillColors\": {},"), std::string::npos);
  EXPECT_TRUE(pretty->ends_with("\"showClock\": false\n}"));
  EXPECT_EQ(pretty->find('\r'), std::string::npos);
}

}  // namespace
