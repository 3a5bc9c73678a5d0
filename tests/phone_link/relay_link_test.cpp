// The relay's page commands through the dispatcher, with the link stopped and running: their
// errors, the secrets and settings they keep, their log lines and events; the relay part of the
// pairing link; a phone that pairs by that link and reaches the computer through a relay room in
// Node; the access key told to a LAN phone; a new pairing moving the client to a new room. Runs in
// a private network namespace (loopback plus 10.9.8.7) for the pairing link's address.
#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/runtime.h"
#include "app/foundation/secrets.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "app/phone_link/phone_link.h"
#include "app/phone_link/relay_settings.h"
#include "platform/fake/secret_store.h"
#include "tests/phone_link/relay/node_peer.h"
#include "tests/phone_link/stop_runtime.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/fake_phone.h"
#include "tests/support/program.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

using namespace std::chrono_literals;

namespace {

const std::string kAccess = std::string(42, 'a') + "Q";
const std::string kOtherAccess = std::string(42, 'b') + "A";
const std::string kBadChars = "The access key is 43 characters of letters, digits, - and _";

// The old connection closed and a new one opened, in either order: the new one's address.
std::optional<std::string> reconnected(NodePeer& relay) {
  bool closed = false;
  std::optional<std::string> opened;
  while (!closed || !opened) {
    const auto line = relay.line();
    if (!line) return std::nullopt;
    if (*line == "closed") closed = true;
    if (line->starts_with("open ")) opened = line->substr(5);
  }
  return opened;
}

class RelayLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_credential_store(store);
    install_live_settings(default_settings());
    set_event_emitter(events);
    h.states->manage("link", link);
    register_phone_commands(h.dispatcher);
  }
  void TearDown() override {
    stop_phone_link(*link);
    set_event_emitter(nullptr);
    set_credential_store(nullptr);
  }

  int log_count(const std::string& line) const {
    const std::string text = test::read_file(local_data_dir() / "nubix.log");
    int n = 0;
    for (auto at = text.find(" " + line + "\n"); at != std::string::npos; at = text.find(" " + line + "\n", at + 1)) ++n;
    return n;
  }
  std::string error_of(const std::string& command, Json args) {
    auto reply = h.call("settings", command, std::move(args));
    if (!reply || reply->kind != CommandReply::Kind::error) return "<no error>";
    return reply->error;
  }
  Json status() { return h.ok("island", "phone_relay_status"); }
  std::string state() { return status()["state"].get<std::string>(); }

  test::TempEnv env;
  std::shared_ptr<platform::fake::MemoryCredentialStore> store = std::make_shared<platform::fake::MemoryCredentialStore>();
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  test::Harness h;
  std::shared_ptr<PhoneLink> link = std::make_shared<PhoneLink>(link_secrets());
};

TEST_F(RelayLinkTest, CommandsCheckTheirInputKeepSecretsAndSettingsAndLog) {
  EXPECT_EQ(status().dump(), R"({"enabled":false,"url":"","hasAccess":false,"state":"off"})");

  EXPECT_EQ(error_of("phone_relay_set", {{"enabled", false}, {"url", "ws://example.com"}}),
            "The address must start with wss://");
  EXPECT_EQ(error_of("phone_relay_set", {{"enabled", false}, {"url", "wss://relay.example:0"}}), "That port is not valid");
  EXPECT_EQ(error_of("phone_relay_set", {{"enabled", true}, {"url", "wss://relay.example.com"}}),
            "Enter the relay's access key first");
  EXPECT_EQ(error_of("phone_relay_set", {{"enabled", true}, {"url", " "}}), "Enter the relay address first");
  EXPECT_EQ(error_of("phone_relay_set_access", {{"access", "abc"}}), kBadChars);
  EXPECT_EQ(error_of("phone_relay_set_access", {{"access", std::string(42, 'a') + "R"}}), kBadChars);  // unused bits
  EXPECT_EQ(h.call("island", "phone_relay_set", Json{{"enabled", false}, {"url", ""}})->error,
            "only the settings window may change what the phone can use");
  EXPECT_TRUE(events->named("settings-changed").empty());
  EXPECT_FALSE(link_secret("phone-relay-access"));

  // A key pasted with spaces is stored trimmed; no phone is there to be told.
  EXPECT_EQ(h.ok("settings", "phone_relay_set_access", {{"access", "  " + kAccess + "\n"}}).dump(),
            R"({"enabled":false,"url":"","hasAccess":true,"state":"off"})");
  EXPECT_EQ(link_secret("phone-relay-access"), kAccess);
  EXPECT_EQ(log_count("phone link: relay access key changed, 0 phone(s) told"), 1);

  // On, in its normal form; with the link stopped nothing connects.
  EXPECT_EQ(h.ok("settings", "phone_relay_set", {{"enabled", true}, {"url", " wss://relay.example.com:443/"}}).dump(),
            R"({"enabled":true,"url":"wss://relay.example.com","hasAccess":true,"state":"off"})");
  EXPECT_EQ(log_count("phone link: relay on"), 1);
  EXPECT_EQ(log_count("phone link: connecting to the relay"), 0);
  const Json saved = Json::parse(test::read_file(settings_path()));
  EXPECT_EQ(saved["phoneRelay"], true);
  EXPECT_EQ(saved["phoneRelayUrl"], "wss://relay.example.com");
  ASSERT_EQ(events->named("settings-changed").size(), 1u);
  EXPECT_EQ(events->named("settings-changed")[0].payload["phoneRelayUrl"], "wss://relay.example.com");

  // Clearing the key turns the relay off and says so.
  EXPECT_EQ(h.ok("settings", "phone_relay_set_access", {{"access", ""}}).dump(),
            R"({"enabled":false,"url":"wss://relay.example.com","hasAccess":false,"state":"off"})");
  EXPECT_FALSE(link_secret("phone-relay-access"));
  EXPECT_EQ(events->named("settings-changed").size(), 2u);
  EXPECT_FALSE(settings_snapshot().phoneRelay);

  // Off with an empty address clears it.
  EXPECT_EQ(h.ok("settings", "phone_relay_set", {{"enabled", false}, {"url", ""}}).dump(),
            R"({"enabled":false,"url":"","hasAccess":false,"state":"off"})");
  EXPECT_EQ(log_count("phone link: relay off"), 1);

  // A settings file that cannot be written is the answer; the change holds in memory.
  std::filesystem::remove(settings_path());
  std::filesystem::create_directories(settings_path());
  const std::string error = error_of("phone_relay_set", {{"enabled", false}, {"url", "wss://relay.example.com:8443"}});
  EXPECT_EQ(log_count("could not save settings: " + error), 1);
  EXPECT_EQ(settings_snapshot().phoneRelayUrl, "wss://relay.example.com:8443");
  ASSERT_TRUE(h.ok("settings", "phone_relay_set_access", {{"access", kAccess}}).is_object());
  EXPECT_EQ(error_of("phone_relay_set_access", {{"access", ""}}), error);
  EXPECT_FALSE(settings_snapshot().phoneRelay);
}

TEST_F(RelayLinkTest, APhonePairedByTheLinkReachesTheComputerThroughTheRelayRoom) {
  if (!std::getenv("NUBIX_PRIVATE_NETWORK")) GTEST_SKIP() << "the pairing link needs the namespace's address";
  NodePeer relay("room_relay.mjs", {});
  const auto port_text = relay.line_after("listening ");
  ASSERT_TRUE(port_text);
  const std::string url = "ws://127.0.0.1:" + *port_text;

  ASSERT_TRUE(start_phone_link(*link));
  ASSERT_TRUE(h.ok("settings", "phone_relay_set_access", {{"access", kAccess}}).is_object());
  EXPECT_EQ(h.ok("settings", "phone_relay_set", {{"enabled", true}, {"url", url}})["url"], url);
  EXPECT_EQ(log_count("phone link: connecting to the relay"), 1);
  const auto opened = relay.line_after("open ");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(test::eventually([&] { return state() == "waiting"; }, 30s));
  EXPECT_EQ(phone_link_status_json(link_status(*link, true))["relayState"], "waiting");

  // The link carries the relay part, in this order, and the reply names the relay's host.
  const Json pairing = h.ok("settings", "phone_link_pairing");
  const std::string room = *link_secret("phone-relay-room");
  const std::string key = *link_secret("phone-relay-key");
  EXPECT_EQ(*opened, "/v1/room/" + room + "?role=pc");
  const std::string text = pairing["link"];
  EXPECT_TRUE(text.ends_with("&relay=ws:%2F%2F127.0.0.1:" + *port_text + "&room=" + room + "&key=" + key +
                             "&access=" + kAccess))
      << text;
  EXPECT_EQ(pairing["relay"], "127.0.0.1");

  // The phone, knowing only what the link told it.
  NodePeer phone("fake_phone.mjs", {key, room});
  phone.send("start");
  relay.send("binary " + *phone.line_after("init "));
  phone.send("accept " + *relay.line_after("binary "));
  ASSERT_EQ(phone.line(), "ok");
  const std::string hello = R"({"type":"hello","v":1,"token":")" + *link_secret("phone-link-token") + "\"}\n";
  phone.send("seal " + to_hex(hello));
  relay.send("binary " + *phone.line_after("frame "));
  phone.send("open " + *relay.line_after("binary "));
  const auto welcome = phone.line_after("payload ");
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(from_hex(*welcome).starts_with(R"({"type":"welcome","v":1,)")) << from_hex(*welcome);
  EXPECT_TRUE(test::eventually([&] { return state() == "linked"; }, 30s));

  // A LAN phone granted relay is told a new access key; the client reconnects with it.
  test::TlsPhone lan("127.0.0.2", link_status(*link, true).port);
  ASSERT_TRUE(lan.hello(*link_secret("phone-link-token"), R"(["relay"])"));
  EXPECT_EQ(Json::parse(*lan.read_line())["caps"].dump(), R"(["relay"])");
  ASSERT_TRUE(test::eventually([&] { return link->hub->phone_count() == 2; }, 30s));
  ASSERT_TRUE(h.ok("settings", "phone_relay_set_access", {{"access", kOtherAccess}}).is_object());
  EXPECT_EQ(log_count("phone link: relay access key changed, 1 phone(s) told"), 1);
  std::optional<std::string> line;
  while ((line = lan.read_line()) && !line->starts_with(R"({"type":"relayAccess")")) {
  }
  EXPECT_EQ(line, R"({"type":"relayAccess","access":")" + kOtherAccess + R"("})");
  EXPECT_TRUE(reconnected(relay));

  // A new pairing makes a new room, and the client moves there.
  const Json fresh = h.ok("settings", "phone_link_new_pairing");
  const std::string new_room = *link_secret("phone-relay-room");
  EXPECT_NE(new_room, room);
  EXPECT_NE(*link_secret("phone-relay-key"), key);
  EXPECT_NE(fresh["link"].get<std::string>().find("&room=" + new_room + "&"), std::string::npos);
  EXPECT_EQ(reconnected(relay), "/v1/room/" + new_room + "?role=pc");

  // Turning the relay off stops the client.
  ASSERT_TRUE(h.ok("settings", "phone_relay_set", {{"enabled", false}, {"url", url}}).is_object());
  EXPECT_TRUE(relay.line_after("closed"));
  EXPECT_EQ(state(), "off");
  EXPECT_TRUE(h.ok("settings", "phone_link_pairing")["relay"].is_null());
}

}  // namespace
