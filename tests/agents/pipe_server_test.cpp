/*
 * Drives a live hook server through its Unix socket and checks what the client reads back, what
 * the emitter receives, what the log says and what the recap store records. A JSON line goes in
 * and a "hook" event goes out to the island; a permission request then holds its connection until
 * an approval call, a timeout or the client's departure ends it. The server assigns the request
 * ids, so a test fetches the id with request_id before it calls the approval functions. Time
 * limits are set before the requests they are meant for are sent.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include <future>
#include <regex>

#include "tests/agents/pipe_fixture.h"

namespace {

using test::HookClient;
using test::PipeServerTest;

TEST_F(PipeServerTest, ServesAPrivateSocketAndRefusesASecondServer) {
  struct stat st{};
  ASSERT_EQ(::stat(server->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server->path(), (env.runtime() / ("bravik-" + std::to_string(getuid()))).string());

  // The first server still holds the path, so the second call must return null and leave its
  // reason in the log.
  EXPECT_EQ(serve_hook_pipe(async_runtime().serial_io()), nullptr);
  EXPECT_TRUE(log_has("cannot open the relay pipe: another process already serves " + server->path() + "\n"));

  // A socket file left behind by a run that died is taken over.
  server->stop();
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, server->path().c_str());
  // Binding and then closing without unlinking leaves a socket file that nobody listens on;
  // connecting to it is refused, which tells it apart from a live server's socket.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  server = serve_hook_pipe(async_runtime().serial_io());
  ASSERT_TRUE(server);
  EXPECT_EQ(exchange(R"({"hook_event_name":"Notification"})" "\n"), "");
  EXPECT_EQ(emitter->named("hook").size(), 1u);
}

TEST_F(PipeServerTest, ConnectionEdgeCases) {
  {  // connect and close without writing: nothing at all
    HookClient c(server->path());
    c.close();
  }
  {  // a whole object without "\n", then the client's end closes: processed
    HookClient c(server->path());
    c.send(R"({"hook_event_name":"Notification","z":1,"a":2})");
    c.finish_writing();
    EXPECT_EQ(c.read_all(), "");
  }
  // Two lines on one connection: the expected list holds only n = 1, so a connection carries one
  // message and the second line is dropped.
  EXPECT_EQ(exchange(R"({"hook_event_name":"PreToolUse","n":1})" "\n" R"({"hook_event_name":"PreToolUse","n":2})" "\n"), "");
  // JSON that is not an object, broken JSON and an empty line all end with an empty reply and add
  // nothing to the expected list.
  for (const char* junk : {"[1,2]\n", "42\n", "\"text\"\n", "{not json\n", "\n"}) EXPECT_EQ(exchange(junk), "");
  // A carriage return before the newline does no harm, and an object without an event name is
  // still forwarded.
  EXPECT_EQ(exchange(R"({"session_id":"s"})" "\r\n"), "");
  EXPECT_EQ(exchange(R"({"hook_event_name":"StatusLine"})" "\n"), "");
  EXPECT_EQ(exchange(R"({"hook_event_name":"SessionStart","session_id":"s"})" "\n"), "");

  const auto events = emitter->events();
  std::vector<std::string> seen;
  // Each event becomes one string, so a single comparison checks the number of events, their order
  // and the order of members inside a payload ("z" stays before "a"). Only hook events carry their
  // payload into the text.
  for (const auto& e : events) {
    EXPECT_EQ(e.label, "island");
    seen.push_back(e.event + (e.event == "hook" ? " " + e.payload.dump() : ""));
  }
  // SessionStart is the one input here that gives two events, and recap-check comes before the
  // hook event that caused it.
  const std::vector<std::string> expected = {
      R"(hook {"hook_event_name":"Notification","z":1,"a":2})",
      R"(hook {"hook_event_name":"PreToolUse","n":1})",
      R"(hook {"session_id":"s"})",
      R"(hook {"hook_event_name":"StatusLine"})",
      "recap-check",
      R"(hook {"hook_event_name":"SessionStart","session_id":"s"})",
  };
  EXPECT_EQ(seen, expected);

  const std::string log = log_text();
  EXPECT_NE(log.find(" hook Notification\n"), std::string::npos);
  EXPECT_NE(log.find(" hook PreToolUse\n"), std::string::npos);
  EXPECT_NE(log.find(" hook \n"), std::string::npos);  // no event name
  // StatusLine is forwarded to the island, as the list above shows, but leaves no line in the log.
  EXPECT_EQ(log.find("StatusLine"), std::string::npos);
  EXPECT_NE(log.find(" hook SessionStart\n"), std::string::npos);
}

TEST_F(PipeServerTest, ALineBeyondOneMebibyteIsCutAndDropped) {
  HookClient c(server->path());
  // The padding alone is 2 MiB, twice the limit, so the limit is passed long before the newline
  // arrives.
  const std::string huge = R"({"hook_event_name":"Big","pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}\n";
  // Sent from a second thread because so long a line can fill the socket's buffers and block the
  // sender, while this thread has to be reading to notice that the server closes.
  std::thread writer([&] { c.send(huge); });
  EXPECT_EQ(c.read_all(), "");
  writer.join();  // the server has closed its end: the writer's send fails and it returns
  c.close();
  EXPECT_TRUE(emitter->named("hook").empty());
}

// One way for a permission request to end. An empty answer means the connection closes without a
// decision, which leaves the question to the terminal.
struct Flow {
  const char* what;
  std::function<void(const std::string& id)> island;
  std::string answer;    // what the hook reads
  std::string log_line;  // with "{id}" for the request id
};

TEST_F(PipeServerTest, PermissionRequestsEndTheRightWay) {
  // The island has 800 ms to acknowledge. The override of 400 ms then replaces the 200 s that the
  // request asks for, so the "timed out" row ends quickly although the log still states 200 s.
  set_permission_timing({.ack_millis = 800, .answer_millis_override = 400});
  const Flow flows[] = {
      {"ack then allow", [](auto id) { approval_ack(id); approval_decision(id, "allow"); }, "allow\n",
       "hook id={id} answered allow\n"},
      {"ack then deny", [](auto id) { approval_ack(id); approval_decision(id, "deny"); }, "deny\n",
       "hook id={id} answered deny\n"},
      {"ack then answers",
       [](auto id) { approval_ack(id); approval_answer(id, Json::parse(R"({"Colour?":"blue","Pick":["a","b"]})")); },
       R"({"answers":{"Colour?":"blue","Pick":["a","b"]}})" "\n", "hook id={id} answered a question\n"},
      {"an answer before any ack", [](auto id) { phone_decision(id, "always"); }, "allow\n",
       "hook id={id} answered allow\n"},
      {"a second ack keeps the card", [](auto id) { approval_ack(id); approval_ack(id); approval_decision(id, "allow"); },
       "allow\n", "hook id={id} answered allow\n"},
      {"no ack", [](auto) {}, "", "hook id={id} island never acknowledged — terminal takes over\n"},
      {"declined", [](auto id) { approval_decline(id); }, "", "hook id={id} not shown — terminal takes over\n"},
      {"released", [](auto id) { approval_ack(id); approval_decline(id); }, "",
       "hook id={id} released without a decision\n"},
      {"timed out", [](auto id) { approval_ack(id); }, "", "hook id={id} timed out — terminal takes over\n"},
  };
  size_t n = 0;
  for (const auto& flow : flows) {
    HookClient client(server->path());
    client.send(R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash","nubix_wait_s":200})" "\n");
    // The emitter is not cleared between rows, so the index has to grow with them; index 0 would
    // stay the id of the first row's request, which is already settled.
    const std::string id = request_id(n++);
    ASSERT_FALSE(id.empty()) << flow.what;
    flow.island(id);
    EXPECT_EQ(client.read_all(), flow.answer) << flow.what;
    std::string line = flow.log_line;
    // Puts the real id in place of the four characters "{id}". Each row's text must contain them,
    // since replace throws when find returns npos.
    line.replace(line.find("{id}"), 4, id);
    EXPECT_TRUE(wait_log(line)) << flow.what << "\n" << log_text();
    EXPECT_TRUE(log_has("hook PermissionRequest id=" + id + " (waits 200 s)\n")) << flow.what;
  }
  EXPECT_EQ(pending().size(), 0u);
  EXPECT_TRUE(test::eventually([&] { return server->live_connections() == 0; }));

  // The island saw each request with request_id appended after the members as they came.
  const auto first = emitter->named("hook").front().payload;
  EXPECT_EQ(first.dump(), R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash","nubix_wait_s":200,"request_id":")" +
                              request_id(0) + "\"}");
  // An id is this process's id, a dash and a number, for example 4321-7 in process 4321.
  const std::regex id_shape(std::to_string(getpid()) + "-\\d+");
  EXPECT_TRUE(std::regex_match(request_id(0), id_shape));
  EXPECT_TRUE(emitter->named("recap-check").empty());
}

TEST_F(PipeServerTest, AHookThatGoesAwayClosesTheCard) {
  // The first request brings a request_id of its own, which the server must replace. The second
  // has no session_id, so its PermissionResolved event must carry null there.
  for (const char* ev : {R"({"hook_event_name":"PermissionRequest","session_id":"s9","request_id":"forged"})",
                         R"({"hook_event_name":"PermissionRequest"})"}) {
    emitter->clear();
    HookClient client(server->path());
    client.send(std::string(ev) + "\n");
    const std::string id = request_id();
    ASSERT_FALSE(id.empty());
    EXPECT_NE(id, "forged");
    approval_ack(id);
    client.close();
    ASSERT_TRUE(wait_log("hook id=" + id + " relay gone — settled elsewhere\n"));
    // The first event is the request itself, the second the PermissionResolved that tells the
    // island to close the card.
    ASSERT_TRUE(test::eventually([&] { return emitter->named("hook").size() == 2; }));
    const Json resolved = emitter->named("hook")[1].payload;
    const Json session = Json::parse(ev).contains("session_id") ? Json("s9") : Json(nullptr);
    EXPECT_EQ(resolved.dump(), Json({{"hook_event_name", "PermissionResolved"}, {"request_id", id}, {"session_id", session}}).dump());
    approval_decision(id, "allow");  // too late: nobody is waiting
    EXPECT_TRUE(wait_log("reply for id=" + id + " — no pending request\n"));
  }
  EXPECT_EQ(pending().size(), 0u);
}

// A request handed back to the terminal before the island acknowledged it (an island too busy to
// answer in time) is settled for the island too: the card it shows late offers nothing to answer.
// One that the island acknowledged and let time out is the island's own to end.
TEST_F(PipeServerTest, ARequestHandedBackUnseenClosesItsCard) {
  set_permission_timing({.ack_millis = 300, .answer_millis_override = 300});
  for (const bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged ? "acknowledged" : "unseen");
    emitter->clear();
    HookClient client(server->path());
    client.send(R"({"hook_event_name":"PermissionRequest","session_id":"s4","tool_name":"Bash"})" "\n");
    const std::string id = request_id();
    ASSERT_FALSE(id.empty());
    if (acknowledged) approval_ack(id);
    EXPECT_EQ(client.read_all(), "");
    ASSERT_TRUE(wait_log("hook id=" + id + (acknowledged ? " timed out" : " island never acknowledged") +
                         " — terminal takes over\n"));
    const auto hooks = emitter->named("hook");
    // Unseen gives two events, the request and its PermissionResolved; acknowledged gives the
    // request alone. The count is read without a wait, so the event has to be emitted before the
    // log line that the test has just waited for.
    ASSERT_EQ(hooks.size(), acknowledged ? 1u : 2u);
    if (!acknowledged)
      EXPECT_EQ(hooks[1].payload.dump(),
                Json({{"hook_event_name", "PermissionResolved"}, {"request_id", id}, {"session_id", "s4"}}).dump());
  }
  EXPECT_EQ(pending().size(), 0u);
}

TEST_F(PipeServerTest, ClientsOfAnotherUserAreNotServed) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Open the way on the file system so that only the peer check stands between them.
  for (auto p : {env.root(), env.runtime()}) ::chmod(p.c_str(), 0755);
  ::chmod(server->path().c_str(), 0777);
  // The child only makes system calls: another thread may hold the allocator's lock at fork time.
  const std::string path = server->path();
  const std::string line = R"({"hook_event_name":"PermissionRequest"})" "\n";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGPIPE, SIG_IGN);  // the server may close before the line is written
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. The exit code tells the parent how far the child came: 3 for the change of user,
    // 2 for the connection, 0 for the whole run.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    (void)!::write(fd, line.data(), line.size());
    char buf[64];
    // Reads until the server closes the connection, so by the time the parent's waitpid returns
    // the server has dealt with this client.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user could not even connect";
  // A request from the server's own user still gets through afterwards. With exactly one hook
  // event in the emitter, the other user's request cannot have been forwarded.
  EXPECT_EQ(exchange(R"({"hook_event_name":"Ours"})" "\n"), "");
  const auto hooks = emitter->named("hook");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].payload["hook_event_name"], "Ours");
}

TEST_F(PipeServerTest, AScriptedSessionWritesTheRecap) {
  manage_recap_store(load_recap(static_cast<int64_t>(::time(nullptr))));
  // t0 and t1 enclose the three exchanges, so the recorded times can be checked without a fixed
  // clock: t0 <= start <= end <= t1, in whole seconds.
  const auto t0 = ::time(nullptr);
  exchange(R"({"hook_event_name":"UserPromptSubmit","session_id":"abc","cwd":"/home/me/shop","bravik_agent":"codex"})" "\n");
  exchange(R"({"hook_event_name":"PostToolUse","session_id":"abc","cwd":"/home/me/shop","bravik_agent":"codex",)"
           R"("tool_name":"Edit","tool_input":{"file_path":"/home/me/shop/a.txt","old_string":"1\n2\n3","new_string":"1\nTWO\n3\n4"}})" "\n");
  // The prompt and the edit only build up the turn in memory; Stop completes it and writes the
  // file.
  EXPECT_FALSE(std::filesystem::exists(local_data_dir() / "recap.json"));
  exchange(R"({"hook_event_name":"Stop","session_id":"abc","cwd":"/home/me/shop","bravik_agent":"codex"})" "\n");
  const auto t1 = ::time(nullptr);

  const std::string text = test::read_file(local_data_dir() / "recap.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(R"re(\{"schemaVersion":1,"turns":\[\{"agent":"agent_codex","project":"shop","start":(\d+),"end":(\d+),)re"
                 R"re("filesChanged":1,"linesAdded":2,"linesRemoved":1,"commandsRun":0,"questions":0\}\],"decisions":\[\],)re"
                 R"re("prefs":\{"enabled":true,"hideProjects":false,"lastShownWeek":""\}\})re")))
      << text;
  EXPECT_GE(std::stoll(m[1]), t0);
  EXPECT_LE(std::stoll(m[2]), t1);
  EXPECT_LE(std::stoll(m[1]), std::stoll(m[2]));
  EXPECT_EQ(emitter->named("recap-check").size(), 1u);
}

TEST_F(PipeServerTest, PermissionDecisionsReachTheRecapWithTheRequestsAgent) {
  manage_recap_store(load_recap(static_cast<int64_t>(::time(nullptr))));
  HookClient client(server->path());
  client.send(R"({"hook_event_name":"PermissionRequest","bravik_agent":"gemini"})" "\n");
  const std::string id = request_id();
  approval_ack(id);
  approval_decision(id, "deny");
  EXPECT_EQ(client.read_all(), "deny\n");
  with_recap_store([](recap::Store& s) {
    ASSERT_EQ(s.decisions.size(), 1u);
    EXPECT_EQ(s.decisions[0].agent, "agent_gemini");
    EXPECT_EQ(s.decisions[0].decision, "deny");
    // The decision has used up the request's entry in approval_agents.
    EXPECT_TRUE(s.approval_agents.empty());
  });

  // A request still open while 65 others time out keeps its agent: each ended request leaves the
  // map, so it never fills up and is never emptied under the open one.
  HookClient open_one(server->path());
  open_one.send(R"({"hook_event_name":"PermissionRequest","bravik_agent":"codex","nubix_wait_s":200})" "\n");
  const std::string open_id = request_id(1);
  approval_ack(open_id);
  // The others go unacknowledged and end quickly; the open one was acknowledged under the usual
  // limit (under 50 ms a loaded machine could let it end before its acknowledgement).
  set_permission_timing({.ack_millis = 50});
  // An exchange returns only when its request has run out of time, so the 65 follow one another
  // and take a little over three seconds at 50 ms each.
  for (int i = 0; i < 65; ++i) exchange(R"({"hook_event_name":"PermissionRequest","bravik_agent":"amp"})" "\n");
  with_recap_store([](recap::Store& s) { EXPECT_EQ(s.approval_agents.size(), 1u); });
  approval_decision(open_id, "allow");
  EXPECT_EQ(open_one.read_all(), "allow\n");
  with_recap_store([](recap::Store& s) {
    EXPECT_EQ(s.decisions.back().agent, "agent_codex");
    EXPECT_TRUE(s.approval_agents.empty());
  });
  // Index 0 was the gemini request and 1 the open one, so 2 is the first of the 65 for amp. Its
  // entry left the map when it timed out, so its agent can no longer be looked up.
  approval_decision(request_id(2), "allow");  // a request that timed out long ago: recorded for Claude
  with_recap_store([](recap::Store& s) { EXPECT_EQ(s.decisions.back().agent, "integration_claude"); });
}

}  // namespace
