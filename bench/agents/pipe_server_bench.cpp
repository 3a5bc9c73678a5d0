// Hook events per second through the real pipe server: each event is one connection, one line,
// the server's full handling (session hosts, recap tally, log line, island emit) and the close;
// with clients that wait for the close, and with one that sends as nubix-hook does.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "app/agents/pipe_server.h"
#include "app/agents/recap_store.h"
#include "app/foundation/events.h"
#include "app/foundation/runtime.h"

namespace {

class CountingEmitter final : public EventEmitter {
 public:
  void emit_to(std::string_view, std::string_view, const Json&) override {
    count.fetch_add(1);
    count.notify_all();
  }
  void emit_all(std::string_view, const Json&) override {}
  // Returns once at least `target` events have reached the island.
  void wait_for(uint64_t target) const {
    for (uint64_t seen = count.load(); seen < target; seen = count.load()) count.wait(seen);
  }
  std::atomic<uint64_t> count{0};
};

struct BenchServer {
  BenchServer() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nubix-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    set_event_emitter(emitter);
    manage_recap_store(load_recap(static_cast<int64_t>(::time(nullptr))));
    server = serve_hook_pipe(async_runtime().serial_io());
  }
  std::filesystem::path root;
  std::shared_ptr<CountingEmitter> emitter = std::make_shared<CountingEmitter>();
  std::shared_ptr<HookPipeServer> server;
};

BenchServer& bench_server() {
  static BenchServer s;
  return s;
}

// One connection: the line sent, then (wait_for_close) the server's close waited for.
void send_event(const std::string& path, const std::string& line, bool wait_for_close = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[64];
    while (wait_for_close && ::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
}

std::string post_tool_line(int thread) {
  return R"({"cwd":"/home/me/shop","hook_event_name":"PostToolUse","session_id":"bench-)" + std::to_string(thread) +
         R"(","tool_input":{"file_path":"/home/me/shop/a.txt","new_string":"1\nTWO\n3","old_string":"1\n2\n3"},"tool_name":"Edit"})"
         "\n";
}

void BM_HookEventsThroughThePipe(benchmark::State& state) {
  auto& s = bench_server();
  if (!s.server) {
    state.SkipWithError("the pipe server did not start");
    return;
  }
  const std::string line = post_tool_line(state.thread_index());
  for (auto _ : state) send_event(s.server->path(), line);
  state.SetItemsProcessed(state.iterations());
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HookEventsThroughThePipe)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The same events sent the way nubix-hook sends an event that does not block: connect, send, close,
// without waiting for the server. One client; each batch's time runs until the server has handled
// (logged and emitted) its last event, so this is the server's own rate.
void BM_HookEventsAsTheHookSendsThem(benchmark::State& state) {
  auto& s = bench_server();
  if (!s.server) {
    state.SkipWithError("the pipe server did not start");
    return;
  }
  constexpr int kBatch = 1000;
  const std::string line = post_tool_line(0);
  for (auto _ : state) {
    const uint64_t target = s.emitter->count.load() + kBatch;
    for (int i = 0; i < kBatch; ++i) send_event(s.server->path(), line, false);
    s.emitter->wait_for(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HookEventsAsTheHookSendsThem)->UseRealTime()->Unit(benchmark::kMillisecond);

// The server's time for one 1 MiB line (one connection, read, parse, handling, close): a line of
// ~100,000 keys, which the order-keeping object once took seconds over, and one long text.
std::string wide_line() {
  std::string line = R"({"hook_event_name":"Notification","session_id":"bench-wide")";
  for (int i = 0; line.size() < 1'048'000; ++i) line += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  return line + "}\n";
}

std::string long_text_line() {
  const std::string head = R"({"hook_event_name":"Notification","session_id":"bench-long","text":")";
  return head + std::string(1'048'000 - head.size(), 'x') + "\"}\n";
}

void BM_OneMebibyteLine(benchmark::State& state, const std::string& line) {
  auto& s = bench_server();
  if (!s.server) {
    state.SkipWithError("the pipe server did not start");
    return;
  }
  for (auto _ : state) send_event(s.server->path(), line);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
// The same lines without the socket: the server's reading of the line and its handling.
void BM_OneMebibyteLineHandled(benchmark::State& state, const std::string& line) {
  bench_server();  // the emitter and the recap store as the server has them
  const std::string_view text(line.data(), line.size() - 1);
  for (auto _ : state) {
    HookLine read = read_hook_line(text);
    if (!read.event) state.SkipWithError("the line was refused");
    handle_hook_event(0, *read.event, read.name);
  }
}
BENCHMARK_CAPTURE(BM_OneMebibyteLineHandled, keys_100000, wide_line())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneMebibyteLineHandled, one_long_text, long_text_line())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneMebibyteLine, keys_100000, wide_line())->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneMebibyteLine, one_long_text, long_text_line())->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
