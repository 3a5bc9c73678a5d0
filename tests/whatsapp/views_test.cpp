// The island, hub and pill payloads as the pages receive them: golden JSON through the event
// emitter, and the derived keys of the hub's view.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "app/whatsapp/state.h"
#include "app/whatsapp/views.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace {

// Checks the exact JSON that the island and settings pages receive, from shared state through to
// the recording emitter. The tests share one process-wide state, which the fixture resets before
// each test. A test fills that state through the handle from whatsapp_state(), then has island()
// or settings() build the view and compares the result with literal text. The handle holds the
// state's lock, so a block that fills the state must end before a helper asks for the handle
// again.
constexpr int64_t kT = 1'765'000'000'000;

// The sender defaults to the chat id, as in a direct chat. The chat is copied into m.chat first
// because the next use moves it away; swapping the two would leave m.chat with a moved-from
// string.
WhatsappMessage message(std::string id, std::string chat, MediaKind media = {}) {
  WhatsappMessage m;
  m.id = std::move(id);
  m.chat = chat;
  m.sender = std::move(chat);
  m.senderName = "Ana";
  m.text = "oi";
  m.media = std::move(media);
  m.date = kT;
  return m;
}

class Views : public ::testing::Test {
 protected:
  // The state outlives each test, so whatever one test sets, such as a send error or a QR code,
  // would show up in the next test's golden text unless it is put back here.
  void SetUp() override {
    set_event_emitter(emitter);
    auto state = whatsapp_state();
    clear_conversations(state->store);
    state->prefs = default_whatsapp_prefs();
    state->provider.reset();
    state->link = {};
    state->webhook = {};
    state->install = {};
    state->sendError.reset();
    state->sending = false;
    state->down = false;
    state->qr.reset();
    state->me.reset();
    state->url.clear();
    state->hasCredential = false;
    state->integrationActive = false;
    state->openChat.reset();
  }
  // The emitter is detached first, so nothing published after this test lands in its recorder.
  void TearDown() override {
    set_event_emitter(nullptr);
    clear_conversations(whatsapp_state()->store);
  }
  // Takes the state handle itself and keeps it while the view is built and dumped, so the caller
  // must not be holding one.
  std::string island() {
    auto state = whatsapp_state();
    return island_view_json(island_view(*state)).dump();
  }
  Json settings() {
    auto state = whatsapp_state();
    return settings_view_json(settings_view(*state));
  }

  // Supplies the folders the tests use: the expected gowaDir is built from env.local(), and the
  // candidate program files lie under its root and home.
  test::TempEnv env;
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
};

TEST_F(Views, IslandGolden) {
  {
    auto state = whatsapp_state();
    state->prefs.muteGroups = true;
    // The filter is derived from the prefs as they are now, so muteGroups has to be set before
    // this line to have effect on the messages below.
    const IngestFilter filter = ingest_filter(*state);
    MediaKind voice{MediaKind::Kind::voice, std::nullopt, std::nullopt};
    ingest_message(state->store, message("v1", "5511@c.us", voice), filter, IngestMode::live);
    MediaKind doc{MediaKind::Kind::document, std::nullopt, "a.pdf"};
    WhatsappMessage d = message("d1", "5511@s.whatsapp.net", doc);
    // One millisecond later than the rest, so lastActivity becomes 1765000000001 and this
    // conversation is listed before 5522, whose last activity is 1765000000000.
    d.date = kT + 1;
    d.fromMe = true;
    ingest_message(state->store, std::move(d), filter, IngestMode::live);
    // A group mentioning the user only in the user's own message is not shown and not counted.
    WhatsappMessage g = message("g1", "9@g.us");
    g.mentionsMe = true;
    g.fromMe = true;
    ingest_message(state->store, std::move(g), filter, IngestMode::live);
    // A group message from someone else without a mention: with groups muted it must not bring the
    // group into the list either.
    ingest_message(state->store, message("g2", "9@g.us"), filter, IngestMode::live);
    ingest_message(state->store, message("p1", "5522@s.whatsapp.net", MediaKind{MediaKind::Kind::audio, 7, {}}),
                   filter, IngestMode::live);
  }
  // Comparing dumped text also pins the key order and the difference between null and an absent
  // key. The 5511 chat has 0 unread although v1 came from the other side, because the user's own
  // d1 follows it; p1 adds 1, so the total is 1.
  EXPECT_EQ(
      island(),
      R"({"on":false,"link":{"state":"off"},"conversations":[)"
      R"({"id":"5511@s.whatsapp.net","name":"Ana","isGroup":false,"messages":[)"
      R"({"id":"v1","chat":"5511@s.whatsapp.net","sender":"5511@c.us","senderName":"Ana","text":"oi","media":{"kind":"voice","seconds":null},"date":1765000000000,"fromMe":false,"mentionsMe":false},)"
      R"({"id":"d1","chat":"5511@s.whatsapp.net","sender":"5511@s.whatsapp.net","senderName":"Ana","text":"oi","media":{"kind":"document","name":"a.pdf"},"date":1765000000001,"fromMe":true,"mentionsMe":false}],)"
      R"("unread":0,"lastActivity":1765000000001},)"
      R"({"id":"5522@s.whatsapp.net","name":"Ana","isGroup":false,"messages":[)"
      R"({"id":"p1","chat":"5522@s.whatsapp.net","sender":"5522@s.whatsapp.net","senderName":"Ana","text":"oi","media":{"kind":"audio","seconds":7},"date":1765000000000,"fromMe":false,"mentionsMe":false}],)"
      R"("unread":1,"lastActivity":1765000000000}],)"
      R"("unread":1,"sending":false,"sendError":null,"down":false})");

  struct Case {
    LinkState link;
    std::optional<SendError> error;
    const char* link_json;
    const char* error_json;
  };
  // Details are written only for the kinds that carry one: failed and refused show theirs, while
  // the "ignored" texts given to needsQr and tooFast must not appear.
  for (const Case& c : std::vector<Case>{
           {{LinkState::Kind::failed, "bad device"}, SendError{SendError::Code::refused, "too big"},
            R"({"state":"failed","detail":"bad device"})", R"({"code":"refused","detail":"too big"})"},
           {{LinkState::Kind::needsQr, "ignored"}, SendError{SendError::Code::tooFast, "ignored"},
            R"({"state":"needsQr"})", R"({"code":"tooFast"})"},
           {{LinkState::Kind::badUrl, ""}, SendError{SendError::Code::needsQr, ""}, R"({"state":"badUrl"})",
            R"({"code":"needsQr"})"},
       }) {
    {
      // Scoped so that the handle is released before island() takes it below.
      auto state = whatsapp_state();
      state->link = c.link;
      state->sendError = c.error;
    }
    const Json view = Json::parse(island());
    EXPECT_EQ(view["link"].dump(), c.link_json);
    EXPECT_EQ(view["sendError"].dump(), c.error_json);
  }
}

TEST_F(Views, MediaForms) {
  using K = MediaKind::Kind;
  struct Case {
    MediaKind media;
    const char* json;
  };
  // Seconds belong to voice and audio, the name to documents, and a missing value there is written
  // as null. The image row sets both 3 and "x" to show that other kinds drop them.
  for (const Case& c : std::vector<Case>{{{K::none, {}, {}}, R"({"kind":"none"})"},
                                         {{K::image, 3, "x"}, R"({"kind":"image"})"},
                                         {{K::voice, {}, {}}, R"({"kind":"voice","seconds":null})"},
                                         {{K::audio, 12, {}}, R"({"kind":"audio","seconds":12})"},
                                         {{K::document, {}, {}}, R"({"kind":"document","name":null})"},
                                         {{K::location, {}, {}}, R"({"kind":"location"})"},
                                         {{K::other, {}, {}}, R"({"kind":"other"})"}})
    EXPECT_EQ(media_json(c.media).dump(), c.json);
}

TEST_F(Views, SettingsGolden) {
  {
    auto state = whatsapp_state();
    state->prefs.enabled = true;
    // One entry for each way a name is found: digits become "+15550109999", a non-numeric id
    // becomes the part before the @, and an id with a stored conversation takes that
    // conversation's name.
    state->prefs.ignored = {"15550109999@s.whatsapp.net", "abc@s.whatsapp.net", "5511@s.whatsapp.net"};
    // Gives the store the name Ana for 5511. The filter passed is a default one, not one built
    // from the prefs, so the ignored list set above is not carried into it.
    ingest_message(state->store, message("1", "5511@s.whatsapp.net"), {}, IngestMode::live);
    state->url = "http://127.0.0.1:3001";
    state->hasCredential = true;
    state->link = {LinkState::Kind::connected, ""};
    state->webhook = {WebhookState::Kind::portBusy, "", 47823};
    state->qr = "data:image/png;base64,AA==";
    // The ":7" and the domain are cut off and a plus is put in front, giving "+5511987654321".
    state->me = "5511987654321:7@s.whatsapp.net";
    state->install = {InstallStep::Kind::done, 0, "v7.0.1"};
    state->integrationActive = true;
  }
  const std::string dir = (env.local() / "Nubix" / "GOWA").string();
  EXPECT_EQ(settings().dump(),
            R"({"prefs":{"enabled":true,"gateway":"gowa","port":47823,"markReadOnOpen":true,"muteGroups":true,)"
            R"("ignored":["15550109999@s.whatsapp.net","abc@s.whatsapp.net","5511@s.whatsapp.net"],)"
            R"("autoStart":false,"gowaPath":"","gowaVersion":null},)"
            R"("url":"http://127.0.0.1:3001","defaultUrl":"http://127.0.0.1:3000","hasCredential":true,)"
            R"("link":{"state":"connected"},"webhook":{"state":"portBusy","port":47823},)"
            R"("qr":"data:image/png;base64,AA==","me":"+5511987654321","install":{"step":"done","version":"v7.0.1"},)"
            R"("installed":false,"gowaDir":")" +
                dir +
                R"(","pillActive":true,"ignored":[{"id":"15550109999@s.whatsapp.net","name":"+15550109999"},)"
                R"({"id":"abc@s.whatsapp.net","name":"abc"},{"id":"5511@s.whatsapp.net","name":"Ana"}]})");

  struct Step {
    InstallStep step;
    const char* json;
  };
  // The text field is written under a different key for each step: "version" when done, "reason"
  // when failed. Megabytes appear only while downloading.
  for (const Step& s : std::vector<Step>{{{InstallStep::Kind::idle, 0, ""}, R"({"step":"idle"})"},
                                         {{InstallStep::Kind::downloading, 12, ""}, R"({"step":"downloading","megabytes":12})"},
                                         {{InstallStep::Kind::failed, 0, "no net"}, R"({"step":"failed","reason":"no net"})"}})
    EXPECT_EQ(install_step_json(s.step).dump(), s.json);
  EXPECT_EQ(webhook_state_json({WebhookState::Kind::refused, "nope", 0}).dump(), R"({"state":"refused","detail":"nope"})");
  // A listening state writes neither its detail nor its port, even when both are set.
  EXPECT_EQ(webhook_state_json({WebhookState::Kind::listening, "x", 9}).dump(), R"({"state":"listening"})");

  whatsapp_state()->prefs.gateway = "openwa";
  EXPECT_EQ(settings()["defaultUrl"], "http://127.0.0.1:2785");
  whatsapp_state()->prefs.gateway = "OpenWA";  // only exactly "openwa"
  EXPECT_EQ(settings()["defaultUrl"], "http://127.0.0.1:3000");
  // A part before the @ that is not a number is shown without a plus.
  whatsapp_state()->me = "name@lid";
  EXPECT_EQ(settings()["me"], "name");
}

TEST_F(Views, InstalledMeansARegularFileWeMayRun) {
  const auto folder = env.root() / "gowa-folder";
  // Directories normally carry execute bits too, so this case fails if the check looks at
  // permissions alone.
  std::filesystem::create_directories(folder);
  const auto plain = env.root() / "gowa-plain";
  test::write_file(plain, "#!/bin/sh\n");
  const auto program = env.root() / "gowa";
  test::write_file(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  // A runnable file really exists at this place, so the false expected for "~/gowa" shows that the
  // tilde is not expanded, not that the file is missing.
  test::write_file(env.home() / "gowa", "#!/bin/sh\n");
  ::chmod((env.home() / "gowa").c_str(), 0755);
  struct Case {
    std::string path;
    bool installed;
  };
  // Blanks around a path are trimmed, so the padded program path counts as installed and a path of
  // blanks counts as empty.
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"   ", false},
                                         {folder.string(), false},
                                         {plain.string(), false},
                                         {(env.root() / "missing").string(), false},
                                         {program.string(), true},
                                         {"  " + program.string() + "\t", true},
                                         {"~/gowa", false}}) {
    // The temporary handle is gone at the end of this statement, which lets settings() take its
    // own on the next line.
    whatsapp_state()->prefs.gowaPath = c.path;
    EXPECT_EQ(settings()["installed"], c.installed) << c.path;
  }
}

TEST_F(Views, PublishSendsBothViewsAndPillEvents) {
  publish_whatsapp();
  const auto events = emitter->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].label, "island");
  EXPECT_EQ(events[0].event, "whatsapp");
  // The state has not changed since publishing, so building the view again must give the same
  // text.
  EXPECT_EQ(events[0].payload.dump(), island());
  EXPECT_EQ(events[1].label, "settings");
  EXPECT_EQ(events[1].event, "whatsapp-settings");
  EXPECT_EQ(events[1].payload, settings());

  emitter->clear();
  publish_whatsapp_pill({WhatsappPillEvent::Kind::message, "Ana"});
  publish_whatsapp_pill({WhatsappPillEvent::Kind::read, "ignored"});
  publish_whatsapp_pill({WhatsappPillEvent::Kind::reset, {}});
  std::vector<std::string> sent;
  // Each event is flattened to label, name and payload, so one comparison covers order, target and
  // content. Only the message kind carries a name; the one given to read is dropped.
  for (const auto& e : emitter->events()) sent.push_back(e.label + " " + e.event + " " + e.payload.dump());
  EXPECT_EQ(sent, (std::vector<std::string>{R"(island whatsapp-pill {"kind":"message","name":"Ana"})",
                                            R"(island whatsapp-pill {"kind":"read"})",
                                            R"(island whatsapp-pill {"kind":"reset"})"}));

  // Before the window shell installs its emitter nothing is built: not even the lock is taken.
  set_event_emitter(nullptr);
  emitter->clear();
  {
    // Holding the handle here would make a publisher on another thread wait if it asked for the
    // state.
    auto held = whatsapp_state();
    auto publishing = std::async(std::launch::async, [] {
      publish_whatsapp();
      publish_whatsapp_pill({WhatsappPillEvent::Kind::read, {}});
    });
    // A publisher that took the lock would still be waiting after 20 seconds and fail here, where
    // a plain get() would hang the test.
    EXPECT_EQ(publishing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  set_event_emitter(emitter);
  // The recorder was cleared after the emitter was detached, so an entry here could only come from
  // the two calls made without one.
  EXPECT_TRUE(emitter->events().empty());
}

}  // namespace
