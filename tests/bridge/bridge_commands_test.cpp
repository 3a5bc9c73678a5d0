// The bridge's page commands through the dispatcher: the stand-in bridge on loopback, a real X
// window of a registered session on a private display with a window manager, and a fake `code`.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/agents/session_hosts.h"
#include "app/bridge/accounts.h"
#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "platform/top_windows.h"
#include "tests/support/bridge_stand_in.h"
#include "tests/support/program.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

using test::BridgeStandIn;
using test::BridgeStep;

// A plain top-level window of this process, as a terminal would show it.
class Window {
 public:
  // Each window has its own connection to the display named by DISPLAY, so its life ends with the
  // object.
  explicit Window(const std::string& title) : conn_(xcb_connect(nullptr, nullptr)) {
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    id_ = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id_, screen->root, 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        title.size(), title.data());
    // Ties the window to this process: sessions are matched to windows by pid. The property has
    // format 32, so the value has to be exactly 32 bits wide.
    const uint32_t pid = static_cast<uint32_t>(getpid());
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(conn_, id_);
    // xcb buffers requests; without the flush the window might not reach the server while the test
    // waits for it.
    xcb_flush(conn_);
  }
  // Closing the connection makes the X server destroy the window, so no explicit destroy is
  // needed.
  ~Window() { xcb_disconnect(conn_); }
  uint32_t id() const { return id_; }

 private:
  // Creates the atom if the server lacks it (the 0 argument). The reply is allocated by xcb and
  // has to be freed here; a failed request gives a null reply and so XCB_ATOM_NONE.
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }
  xcb_connection_t* conn_;
  uint32_t id_ = 0;
};

class BridgeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_bridge_commands(d_);
    // The session registry outlives the fixture, so it is cleared before and after a test; a
    // leftover session could otherwise send open_session to a wrong window.
    clear_session_hosts();
    // A fake `code` that notes its arguments; nothing else on PATH.
    bin_ = env_.root() / "bin";
    // The arguments land in code-ran on one line. A call without arguments leaves a lone newline,
    // which differs from no call at all, where the file is absent.
    test::write_file(bin_ / "code", "#!/bin/sh\necho \"$@\" > \"" + (env_.root() / "code-ran").string() + "\"\n");
    fs::permissions(bin_ / "code", fs::perms::owner_all);
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  void TearDown() override { clear_session_hosts(); }

  // Turns the dispatcher's callback into a plain return value. Commands may answer later, so it
  // waits up to 20 seconds; without an answer the test is marked failed and an error reply stands
  // in, so callers can still read its fields.
  CommandReply call(const char* name, Json args = Json::object()) {
    std::optional<CommandReply> reply;
    d_.dispatch({.window = "settings", .name = name, .args = std::move(args)}, [&](CommandReply r) { reply = std::move(r); });
    EXPECT_TRUE(test::eventually([&] { return reply.has_value(); }, std::chrono::seconds(20)));
    return reply.value_or(CommandReply::error_of("no answer"));
  }
  void use_bridge(const BridgeStandIn& bridge) { env_.set("NUBIX_PONTE_PORTA", std::to_string(bridge.port())); }
  // The session's host is this process, whose windows the test makes.
  void register_session(const std::string& id) {
    // Fakes the process chain a hook would see: 999999 is the hook, its parent is this process,
    // named "terminal", whose parent is 1. Tracking from 999999 therefore ends at this process,
    // and the windows made by the test count as the session's.
    const auto self = static_cast<uint32_t>(getpid());
    track_session_window_with(
        999999, Json{{"session_id", id}}, "SessionStart",
        [self](uint32_t) { return platform::ProcessMap{{999999, {self, "nubix-hook"}}, {self, {1, "terminal"}}}; },
        [] {
          std::vector<TopWindow> out;
          // The window list is the display's real one; just the process map is invented.
          for (auto& w : platform::list_top_windows()) out.push_back({w.handle, w.pid, std::move(w.title)});
          return out;
        });
  }
  std::optional<uint32_t> active() { return platform::foreground_window(); }

  test::TempEnv env_;
  fs::path bin_;
  // No main loop runs in the test, so work posted to the main thread is run at once by whoever
  // posts it. Declared after env_, the dispatcher is destroyed before the environment it works in.
  Dispatcher d_{DispatcherEnv{.post_to_main = [](std::function<void()> f) { f(); }}};
};

TEST_F(BridgeCommands, PhoneAndWorkQuestions) {
  // The steps are used in order. Six requests come in on four steps, the last one serving the
  // three disconnects, whose answer body does not matter.
  BridgeStandIn bridge({BridgeStep::respond(test::http_response(404, "{}")),
                        BridgeStep::respond(test::http_response(200, R"({"phones":[1]})")),
                        BridgeStep::respond(test::http_response(200, "<html>")),
                        BridgeStep::respond(test::http_response(200, "ignored"))});
  use_bridge(bridge);
  EXPECT_EQ(call("iphones_read").error, "the bridge answered 404 to /local/parear");
  EXPECT_EQ(Json::parse(call("iphones_read").json), Json::parse(R"({"phones":[1]})"));
  // Just the start is compared, because the JSON parser's own message follows it.
  EXPECT_TRUE(call("work_summary").error.starts_with("the bridge's /local/trabalho is not JSON: ")) ;

  EXPECT_EQ(call("iphones_disconnect", {{"id", "a b"}}).error, R"(not an iPhone id: "a b")");
  // The refused id is shown in escaped form, so a quote or a line break in it cannot break up the
  // message.
  EXPECT_EQ(call("iphones_disconnect", {{"id", "q\"\n"}}).error, R"(not an iPhone id: "q\"\n")");
  EXPECT_EQ(bridge.requests().size(), 3u);  // a bad id never reaches the bridge
  EXPECT_EQ(call("iphones_disconnect", {{"id", "ab_C-9"}}).json, "null");
  EXPECT_EQ(call("iphones_disconnect").json, "null");
  EXPECT_EQ(call("iphones_disconnect", {{"id", nullptr}}).json, "null");
  const auto requests = bridge.requests();
  ASSERT_EQ(requests.size(), 6u);
  // A question sent with GET also carries Content-Length: 0, as the POSTs do.
  EXPECT_EQ(requests[0], "GET /local/parear HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(requests[2], "GET /local/trabalho HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(requests[3].starts_with("POST /local/parear/desconectar?id=ab_C-9 HTTP/1.0\r\n"));
  EXPECT_TRUE(requests[4].starts_with("POST /local/parear/desconectar-todos HTTP/1.0\r\n"));
  EXPECT_TRUE(requests[5].starts_with("POST /local/parear/desconectar-todos HTTP/1.0\r\n"));
}

TEST_F(BridgeCommands, AccountsPanelAndEffortlessStatus) {
  test::RawHttpServer panel(kPanelPort, [](const std::string&) { return test::http_response(200, R"({"accounts":[]})"); });
  EXPECT_EQ(call("accounts_api", {{"method", "GET"}, {"path", "/api/overview"}}).json, R"({"accounts":[]})");
  // The method is compared with its case, and the refusal comes before the panel is contacted: the
  // request count stays at 1.
  EXPECT_EQ(call("accounts_api", {{"method", "get"}, {"path", "/api/overview"}}).error, "refused method get");
  EXPECT_EQ(panel.requests().size(), 1u);

  // effortless_status is not among the bridge commands that SetUp registers.
  register_dispatcher_feature_commands(d_);
  // Created in the reverse of the expected order, so the reply cannot simply follow the order of
  // creation. Both folders are empty, which reads as missing and not as an error.
  fs::create_directories(env_.home() / ".claude-2");
  fs::create_directories(env_.home() / ".claude");
  EXPECT_EQ(Json::parse(call("effortless_status").json),
            Json::parse(R"([{"account":".claude","state":"missing","version":null,"error":null},)"
                        R"({"account":".claude-2","state":"missing","version":null,"error":null}])"));
}

// No watcher is started here. Asking for the status still works and gives the resting values,
// while a restart needs a watcher to carry it out and so fails.
TEST_F(BridgeCommands, StatusAndRestartWithoutAWatcher) {
  EXPECT_EQ(call("bridge_status").json, R"({"state":"off","pid":null,"error":null,"falls":0})");
  EXPECT_EQ(call("bridge_restart").error, "The bridge watcher is not answering.");
}

TEST_F(BridgeCommands, OpenSessionRaisesTheHostWindowAndAsksTheBridge) {
  // The path "projects/demo/" has to pick this window by its last folder: the slash at the end is
  // passed over and "demo" matches "Demo" despite the case. The second window belongs to the same
  // process, so the pid alone could not decide.
  Window demo("bash — Demo");
  Window other("other shell");
  // The window manager takes up new windows in its own time; opening the session earlier could
  // find none.
  ASSERT_TRUE(test::eventually([&] { return platform::list_top_windows().size() >= 2; }));
  const std::string id = "0123abcd-0123-4567-89ab-CDEF01234567";
  register_session(id);
  // Checks the faked process chain first, so a failure further down is not caused by the setup.
  ASSERT_EQ(lookup_session_hosts(id), std::vector<uint32_t>{static_cast<uint32_t>(getpid())});

  BridgeStandIn bridge({BridgeStep::respond(test::http_response(200, R"({"feito":true})"))});
  use_bridge(bridge);
  EXPECT_EQ(call("open_session", {{"sessionId", id}, {"path", "projects/demo/"}}).json, "true");
  // Raising a window is a request to the window manager, so the change is awaited.
  EXPECT_TRUE(test::eventually([&] { return active() == demo.id(); }));
  ASSERT_EQ(bridge.requests().size(), 1u);
  EXPECT_EQ(bridge.requests()[0],
            "POST /local/abrir?sessao=" + id + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  // With the session's window found, the fallback to VS Code must not run as well.
  EXPECT_FALSE(fs::exists(env_.root() / "code-ran"));

  // An id not in the bridge's form: the bridge is not asked; the session's topmost window is raised
  // when no title names the folder.
  const std::string short_id = "abc-def-1234";
  register_session(short_id);
  EXPECT_EQ(call("open_session", {{"sessionId", short_id}, {"path", "/elsewhere"}}).json, "true");
  EXPECT_EQ(bridge.requests().size(), 1u);
  // Both windows belong to the session's host, so either one is accepted as the topmost.
  EXPECT_TRUE(test::eventually([&] { return active().has_value() && (*active() == other.id() || *active() == demo.id()); }));
}

TEST_F(BridgeCommands, OpenSessionFallsBackToVsCode) {
  const fs::path project = env_.root() / "project";
  fs::create_directories(project);
  // Unknown session, bridge refusing: VS Code is started on the folder.
  BridgeStandIn bridge({BridgeStep::respond(test::http_response(200, R"({"feito":false,"motivo":"no tab"})"))});
  use_bridge(bridge);
  // The bridge answers 200 here, but "feito":false counts as not done, and no host window is known
  // for this id, so the fallback runs.
  EXPECT_EQ(call("open_session", {{"sessionId", "11111111-2222-3333-4444-555555555555"}, {"path", project.string()}}).json,
            "true");
  // VS Code is started without being waited for, so its trace may appear after the reply.
  EXPECT_TRUE(test::eventually([&] { return test::read_file(env_.root() / "code-ran") == project.string() + "\n"; }));
  // The last "no tab" is the bridge's own "motivo", carried into the log; the one before the id
  // belongs to the fixed text.
  EXPECT_NE(test::read_file(env_.local() / "Nubix" / "nubix.log")
                .find("open terminal: no tab for 11111111-2222-3333-4444-555555555555: no tab"),
            std::string::npos);

  // Neither session nor path: VS Code without a folder; without `code`, false.
  fs::remove(env_.root() / "code-ran");
  // The trace of the first start was removed just before, so the newline awaited next can come
  // from this call alone.
  EXPECT_EQ(call("open_session").json, "true");
  EXPECT_TRUE(test::eventually([&] { return test::read_file(env_.root() / "code-ran") == "\n"; }));
  fs::remove(bin_ / "code");
  EXPECT_EQ(call("open_session").json, "false");
}

}  // namespace
