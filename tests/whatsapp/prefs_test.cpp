// whatsapp.json: reading, normalising, saving, and what happens to a file that cannot be used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/whatsapp/prefs.h"
#include "app/whatsapp/state.h"
#include "platform/fake/secret_store.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> data_files() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir(), ec)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

std::string log_text() { return test::read_file(local_data_dir() / "nubix.log"); }

TEST(WhatsappPrefs, LoadNormalisesAndSavesBackInFileOrder) {
  test::TempEnv env;
  test::write_file(whatsapp_json_path(),
                   R"({"port":80,"gateway":"OPENWA","ignored":["","b","a","a"],"extra":{"x":1}})");
  const WhatsappPrefs prefs = load_whatsapp_prefs();
  EXPECT_EQ(prefs.gateway, "gowa");
  EXPECT_EQ(prefs.kind(), GatewayKind::gowa);
  EXPECT_EQ(prefs.port, 47823);
  EXPECT_EQ(prefs.ignored, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(save_whatsapp_prefs(prefs).has_value());
  EXPECT_EQ(test::read_file(whatsapp_json_path()), R"({
  "enabled": false,
  "gateway": "gowa",
  "port": 47823,
  "markReadOnOpen": true,
  "muteGroups": true,
  "ignored": [
    "a",
    "b"
  ],
  "autoStart": false,
  "gowaPath": "",
  "gowaVersion": null
})");
  EXPECT_EQ(data_files(), std::vector<std::string>{"whatsapp.json"});  // no temporary file left
  EXPECT_EQ(load_whatsapp_prefs(), prefs);
}

TEST(WhatsappPrefs, NormalisationTable) {
  struct Case {
    const char* name;
    WhatsappPrefs in;
    WhatsappPrefs want;
  };
  auto with = [](auto change) {
    WhatsappPrefs p;
    change(p);
    return p;
  };
  const std::string long_id(129, 'x');
  const std::string max_id(128, 'x');
  std::vector<Case> cases = {
      {"port 80", with([](auto& p) { p.port = 80; }), with([](auto& p) { p.port = 47823; })},
      {"port 1023", with([](auto& p) { p.port = 1023; }), with([](auto& p) { p.port = 47823; })},
      {"port 1024 stays", with([](auto& p) { p.port = 1024; }), with([](auto& p) { p.port = 1024; })},
      {"openwa stays", with([](auto& p) { p.gateway = "openwa"; }), with([](auto& p) { p.gateway = "openwa"; })},
      {"Openwa", with([](auto& p) { p.gateway = "Openwa"; }), WhatsappPrefs{}},
      {"unknown gateway", with([](auto& p) { p.gateway = "waha"; }), WhatsappPrefs{}},
      {"ids", with([&](auto& p) { p.ignored = {"", long_id, "b", max_id, "a", "a", "B"}; }),
       with([&](auto& p) { p.ignored = {"B", "a", "b", max_id}; })},
      {"bytes, not letters", with([](auto& p) { p.ignored = {"\xC3\xA9", "z", "Z"}; }),
       with([](auto& p) { p.ignored = {"Z", "z", "\xC3\xA9"}; })},
      {"gowaPath trimmed", with([](auto& p) { p.gowaPath = " \t/opt/gowa/gowa \n"; }),
       with([](auto& p) { p.gowaPath = "/opt/gowa/gowa"; })},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_whatsapp_prefs(c.in), c.want) << c.name;
}

TEST(WhatsappPrefs, SixHundredIdsKeepTheFiveHundredSmallest) {
  WhatsappPrefs p;
  for (int i = 599; i >= 0; --i) p.ignored.push_back("id" + std::to_string(1000 + i));
  const WhatsappPrefs out = normalize_whatsapp_prefs(p);
  ASSERT_EQ(out.ignored.size(), 500u);
  EXPECT_EQ(out.ignored.front(), "id1000");
  EXPECT_EQ(out.ignored.back(), "id1499");
}

TEST(WhatsappPrefs, ReadsEveryKeyAndIgnoresUnknownOnes) {
  const auto p = parse_whatsapp_prefs(R"({"enabled":true,"gateway":"openwa","port":1024,"markReadOnOpen":false,
    "muteGroups":false,"ignored":["x@g.us"],"autoStart":true,"gowaPath":"/g","gowaVersion":"v7.0.1","later":[1]})");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_TRUE(p->enabled);
  EXPECT_EQ(p->kind(), GatewayKind::openwa);
  EXPECT_EQ(p->port, 1024);
  EXPECT_FALSE(p->markReadOnOpen);
  EXPECT_FALSE(p->muteGroups);
  EXPECT_EQ(p->ignored, std::vector<std::string>{"x@g.us"});
  EXPECT_TRUE(p->autoStart);
  EXPECT_EQ(p->gowaPath, "/g");
  EXPECT_EQ(p->gowaVersion, "v7.0.1");

  const auto only_enabled = parse_whatsapp_prefs(R"({"enabled":true})");
  ASSERT_TRUE(only_enabled.has_value());
  WhatsappPrefs want;
  want.enabled = true;
  EXPECT_EQ(*only_enabled, want);
  EXPECT_EQ(parse_whatsapp_prefs(R"({"gowaVersion":null})").value(), WhatsappPrefs{});
}

// Files the program cannot use: every one gives all the defaults, and its bytes are kept aside
// (the next save would otherwise replace the user's ignore list with an empty one).
TEST(WhatsappPrefs, UnusableFilesGiveDefaultsAndAreKeptAside) {
  const std::vector<std::string> bad = {
      "{\"ignored\":[\"keep@s.whatsapp.net\"],\"port\":70000}",
      "{\"enabled\":true,\"enabled\":false}",
      "{\"ignored\":[\"a\"],",
      "[]",
      "\"gowa\"",
      "{\"enabled\":\"yes\"}",
      "{\"port\":-1}",
      "{\"port\":4000.5}",
      "{\"gateway\":1}",
      "{\"ignored\":[\"a\",2]}",
      "{\"ignored\":\"a\"}",
      "{\"gowaVersion\":7}",
  };
  for (const auto& text : bad) {
    test::TempEnv env;
    test::write_file(whatsapp_json_path(), text);
    EXPECT_EQ(load_whatsapp_prefs(), WhatsappPrefs{}) << text;
    const auto files = data_files();
    ASSERT_EQ(files.size(), 2u) << text;
    EXPECT_TRUE(files[1].starts_with("whatsapp.json.corrupt-")) << files[1];
    EXPECT_EQ(test::read_file(data_dir() / files[1]), text);
    EXPECT_EQ(test::read_file(whatsapp_json_path()), text);  // left alone until the next save
    EXPECT_EQ(log_text(), "") << text;
    // A second start with the same file keeps no second copy.
    load_whatsapp_prefs();
    EXPECT_EQ(data_files().size(), 2u);
  }
  test::TempEnv env;
  EXPECT_EQ(load_whatsapp_prefs(), WhatsappPrefs{});  // missing: defaults, nothing written
  EXPECT_TRUE(data_files().empty());
  test::write_file(whatsapp_json_path(), " \n");  // blank: nothing to keep
  EXPECT_EQ(load_whatsapp_prefs(), WhatsappPrefs{});
  EXPECT_EQ(data_files(), std::vector<std::string>{"whatsapp.json"});
}

// A FIFO (which held the start for good) or a link to /dev/zero (read to 3 GB) is an unreadable
// file: defaults at once, left as it is; a file far past its size is moved aside unread.
TEST(WhatsappPrefs, AFileThatIsNoFileOrFarTooLargeGivesTheDefaultsAtOnce) {
  {
    test::TempEnv env;
    fs::create_directories(data_dir());
    ASSERT_EQ(::mkfifo(whatsapp_json_path().c_str(), 0600), 0);
    EXPECT_EQ(load_whatsapp_prefs(), WhatsappPrefs{});
    EXPECT_TRUE(fs::is_fifo(whatsapp_json_path()));
    fs::remove(whatsapp_json_path());
    fs::create_symlink("/dev/zero", whatsapp_json_path());
    EXPECT_EQ(load_whatsapp_prefs(), WhatsappPrefs{});
    EXPECT_EQ(data_files(), std::vector<std::string>{"whatsapp.json"});
  }
  test::TempEnv env;
  test::write_file(whatsapp_json_path(), "{}");
  fs::resize_file(whatsapp_json_path(), kMaxWhatsappFileBytes + 1);
  EXPECT_EQ(load_whatsapp_prefs(), WhatsappPrefs{});
  const auto files = data_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("whatsapp.json.corrupt-")) << files[0];
  EXPECT_NE(log_text().find("whatsapp: whatsapp.json is larger than 1048576 bytes; kept as "), std::string::npos)
      << log_text();
}

TEST(WhatsappPrefs, FailedSaveIsLoggedAndLeavesNoTemporaryFile) {
  test::TempEnv env;
  fs::create_directories(data_dir());
  test::write_file(whatsapp_json_path(), "{}");
  // A folder at the temporary name makes the write fail.
  fs::path temp = whatsapp_json_path();
  temp += ".bravik-" + std::to_string(::getpid()) + "-0";
  fs::create_directories(temp);
  const auto saved = save_whatsapp_prefs(WhatsappPrefs{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(log_text().find("whatsapp: could not save whatsapp.json: "), std::string::npos) << log_text();
  EXPECT_EQ(test::read_file(whatsapp_json_path()), "{}");
}

TEST(WhatsappState, LoadFillsPrefsAddressCredentialAndIntegration) {
  test::TempEnv env;
  auto store = std::make_shared<platform::fake::MemoryCredentialStore>();
  set_credential_store(store);
  test::write_file(whatsapp_json_path(), R"({"enabled":true,"gateway":"openwa"})");
  ASSERT_TRUE(set_link_secret("whatsapp-url", "http://127.0.0.1:2785").has_value());
  ASSERT_TRUE(set_link_secret("whatsapp-api-key", "k").has_value());
  load_whatsapp(true);
  {
    auto state = whatsapp_state();
    EXPECT_EQ(state->prefs.kind(), GatewayKind::openwa);
    EXPECT_EQ(state->url, "http://127.0.0.1:2785");
    EXPECT_TRUE(state->hasCredential);
    EXPECT_TRUE(state->link_wanted());
  }
  EXPECT_FALSE(set_whatsapp_integration_active(true));
  EXPECT_TRUE(set_whatsapp_integration_active(false));
  EXPECT_FALSE(whatsapp_state()->link_wanted());

  ASSERT_TRUE(set_link_secret("whatsapp-url", "").has_value());
  ASSERT_TRUE(set_link_secret("whatsapp-api-key", "").has_value());
  load_whatsapp(false);
  auto state = whatsapp_state();
  EXPECT_EQ(state->url, "");
  EXPECT_FALSE(state->hasCredential);
  set_credential_store(nullptr);
}

}  // namespace
