// Round trip of one hook call as an agent sees it: sh runs `exec <hook> < event.json`, and the
// clock stops when the process has exited, while a pipe server reads the line and answers at once.
// nubix-hook takes turns with /bin/true spawned the same way (the floor any program has) and with
// `node -e` of a minimal hook script doing the same socket exchange (the usual way such hooks are
// written). Prints the medians and both ratios at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/hook_pipe.h"

extern char** environ;

namespace {

constexpr const char* kPreToolUse =
    R"({"session_id":"5f1c","transcript_path":"/home/u/.claude/projects/p/5f1c.jsonl","cwd":"/home/u/src/app",)"
    R"("permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash",)"
    R"("tool_input":{"command":"git status --short","description":"Show working tree status"}})";
constexpr const char* kPermission =
    R"({"session_id":"5f1c","transcript_path":"/home/u/.claude/projects/p/5f1c.jsonl","cwd":"/home/u/src/app",)"
    R"("permission_mode":"default","hook_event_name":"PermissionRequest","tool_name":"Bash",)"
    R"("tool_input":{"command":"rm -rf build","description":"Remove the build folder"}})";

// What a hand-written Node.js hook does: read the event, add the terminal members, drop the
// transcript path, send one line over the socket and print Claude Code's answer to a permission.
constexpr const char* kNodeHook = R"JS(
const net = require('net');
let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', c => input += c);
process.stdin.on('end', () => {
  let e; try { e = JSON.parse(input); } catch { return; }
  for (const [k, v] of [['term_program','TERM_PROGRAM'],['wt_session','WT_SESSION'],['term_session_id','TERM_SESSION_ID'],['vscode_pid','VSCODE_PID'],['session_pid','CLAUDE_CODE_SSE_PORT']])
    if (!(k in e)) e[k] = process.env[v] || '';
  delete e.transcript_path; delete e.tool_response;
  if (!e.cwd) e.cwd = process.cwd();
  const s = net.connect(process.env.NUBIX_BENCH_SOCKET);
  let reply = '';
  s.on('connect', () => s.end(JSON.stringify(e) + '\n'));
  s.on('data', c => reply += c);
  s.on('error', () => {});
  s.on('close', () => {
    const r = reply.trim();
    if (e.hook_event_name === 'PermissionRequest' && (r === 'allow' || r === 'deny'))
      process.stdout.write(JSON.stringify({hookSpecificOutput: {hookEventName: 'PermissionRequest', decision: {behavior: r}}}) + '\n');
  });
});
)JS";

// The pipe server: reads one line, answers a permission request with "allow", closes.
class Server {
 public:
  Server() {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = platform::hook_pipe_path();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0) std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int served() const { return served_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      char buf[4096];
      while (line.find('\n') == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
      }
      if (line.find("\"PermissionRequest\"") != std::string::npos) (void)!write(c, "allow\n", 6);
      close(c);
      ++served_;
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Spawns `sh -c 'exec <program> < event-file'` (as an agent runs a hook command) and waits for it to
// exit; returns its output.
std::string run_once(const std::string& command) {
  int out[2];
  if (pipe2(out, O_CLOEXEC)) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return output;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string g_dir;
std::map<std::string, std::vector<double>> g_samples;

std::string event_file(const char* name, const char* event) {
  const std::string path = g_dir + "/" + name + ".json";
  if (!std::filesystem::exists(path)) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) std::abort();
    std::fputs(event, f);
    std::fclose(f);
  }
  return path;
}

// The three programs take turns, so a change of machine load touches all of them alike. Node
// takes part in every fifth turn only: it is about fifteen times slower.
constexpr int kNodeEvery = 5;

double timed(const std::string& command, const std::string& label, std::string* out = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  std::string output = run_once(command);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  g_samples[label].push_back(ms);
  if (out) *out = std::move(output);
  return ms;
}

void round_trip(benchmark::State& state, const char* name, const char* event) {
  Server server;
  const bool permission = std::strstr(event, "PermissionRequest") != nullptr;
  const std::string redirect = " < " + quoted(event_file(name, event));
  const std::string hook = "exec " + quoted(NUBIX_HOOK_BINARY) + redirect;
  const std::string floor = "exec /bin/true" + redirect;
  const std::string node = "exec /usr/bin/node -e " + quoted(kNodeHook) + redirect;
  int turn = 0;
  for (auto _ : state) {
    timed(floor, std::string("/bin/true ") + name);
    std::string out;
    state.SetIterationTime(timed(hook, std::string("nubix-hook ") + name, &out) / 1000.0);
    if (permission && out.find("allow") == std::string::npos) state.SkipWithError("no allow answer");
    if (turn++ % kNodeEvery == 0) timed(node, std::string("node -e ") + name);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/nubix-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_dir = dir;
  setenv("XDG_RUNTIME_DIR", dir, 1);
  setenv("NUBIX_BENCH_SOCKET", platform::hook_pipe_path().c_str(), 1);

  const int runs = 200;
  benchmark::RegisterBenchmark("nubix_hook/PreToolUse", [](benchmark::State& s) {
    round_trip(s, "PreToolUse", kPreToolUse);
  })->Iterations(runs)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("nubix_hook/PermissionRequest", [](benchmark::State& s) {
    round_trip(s, "PermissionRequest", kPermission);
  })->Iterations(runs)->UseManualTime()->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nMedian whole-process round trip, each program spawned as sh -c 'exec <program> < event.json'\n"
              "(%d runs of /bin/true and nubix-hook, %d of node, taking turns):\n",
              runs, (runs + kNodeEvery - 1) / kNodeEvery);
  for (const char* event : {"PreToolUse", "PermissionRequest"}) {
    const double floor = median(g_samples[std::string("/bin/true ") + event]);
    const double hook = median(g_samples[std::string("nubix-hook ") + event]);
    const double node = median(g_samples[std::string("node -e ") + event]);
    if (floor <= 0 || hook <= 0 || node <= 0) continue;
    std::printf("  %-18s /bin/true %.2f ms   nubix-hook %.2f ms (%.2fx /bin/true)   node -e %.2f ms (%.1fx nubix-hook)\n",
                event, floor, hook, hook / floor, node, node / hook);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
