// A burst of agent events into the real nubix program: ten agents, each a process that runs the
// real nubix-hook a hundred times one after another (a tool call's PreToolUse, PostToolUse, ...),
// all ten at once, every agent its own session. Reports how fast nubix logged the events, how long
// after the last hook's exit the last event was logged, and nubix's processor time per event (user
// plus system time of the whole process over the burst, less what it used at rest over as long).
// nubix runs as after a login (--autostart: the hub stays hidden) with its own folders.
// NUBIX_BENCH_PROGRAM and NUBIX_BENCH_HOOK measure other builds of the two programs in the same way.
// Without a display the benchmark restarts itself on a virtual one (Xvfb). About a minute.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/real_program.h"
#include "bench/support/virtual_display.h"
#include "tests/support/proc.h"
#include "tests/support/program.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kAgents = 10;
constexpr int kEventsPerAgent = 100;
constexpr const char* kNames[] = {"PreToolUse", "PostToolUse", "Notification", "Stop"};

std::filesystem::path g_root;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

void private_folders() {
  g_root = bench::use_private_folders("nubix-burst-bench");
}

std::filesystem::path log_file() { return g_root / "LOCALAPPDATA" / "Nubix" / "nubix.log"; }

// Lines of the log that say an event of the burst was handled.
int logged_events() {
  std::ifstream in(log_file());
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    for (const char* name : kNames)
      if (line.ends_with(std::string(" hook ") + name)) ++n;
  return n;
}

double process_cpu_seconds(pid_t pid) { return test::cpu_seconds(test::proc_stat_rest(pid)); }

// One agent: its hundred events, each a nubix-hook process fed the event on its standard input and
// waited for, as an agent runs its hooks. Runs in a child process of the benchmark (fork), so each
// agent is the parent of its own hooks. Only calls that are safe after fork.
[[noreturn]] void agent(const std::string& hook, const std::vector<std::string>& events) {
  for (const std::string& event : events) {
    int in[2];
    if (::pipe(in) != 0) _exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(hook.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, hook.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (spawned != 0) _exit(1);
    size_t done = 0;
    while (done < event.size()) {
      const ssize_t n = ::write(in[1], event.data() + done, event.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  _exit(0);
}

void HookBurst(benchmark::State& state) {
  const std::string program = bench::program_under_test(NUBIX_PROGRAM);
  const std::string hook = env_or("NUBIX_BENCH_HOOK", NUBIX_HOOK_BINARY);
  for (auto _ : state) {
    std::filesystem::remove(log_file());
    const pid_t nubix = test::spawn({program, "--autostart"});
    const auto pipe = g_root / "XDG_RUNTIME_DIR" / ("bravik-" + std::to_string(getuid()));
    if (nubix <= 0 || !test::eventually([&] { return std::filesystem::exists(pipe); }, 60s)) {
      if (nubix > 0) test::stop(nubix);
      state.SkipWithError("nubix did not open its hook pipe");
      return;
    }
    // The start is over once nubix has used under 2 % of a processor for two seconds running.
    double rest_per_second = 0;
    for (int quiet = 0, round = 0; quiet < 2 && round < 120; ++round) {
      const double before = process_cpu_seconds(nubix);
      std::this_thread::sleep_for(1s);
      rest_per_second = process_cpu_seconds(nubix) - before;
      quiet = rest_per_second < 0.02 ? quiet + 1 : 0;
    }

    std::vector<std::vector<std::string>> events(kAgents);
    for (int a = 0; a < kAgents; ++a)
      for (int i = 0; i < kEventsPerAgent; ++i)
        events[a].push_back(R"({"session_id":"burst-)" + std::to_string(a) + R"(","hook_event_name":")" +
                            kNames[i % 4] + R"(","cwd":"/home/u/src/app","tool_name":"Read",)"
                            R"("tool_input":{"file_path":"/home/u/src/app/main.cpp"}})");
    const double cpu_before = process_cpu_seconds(nubix);
    const auto t0 = Clock::now();
    std::vector<pid_t> agents;
    for (int a = 0; a < kAgents; ++a) {
      const pid_t pid = ::fork();
      if (pid == 0) agent(hook, events[a]);
      agents.push_back(pid);
    }
    for (pid_t pid : agents) ::waitpid(pid, nullptr, 0);
    const auto last_exit = Clock::now();
    constexpr int kTotal = kAgents * kEventsPerAgent;
    int logged = 0;
    test::eventually([&] { return (logged = logged_events()) >= kTotal; }, 120s);
    const auto all_logged = Clock::now();
    const double cpu = process_cpu_seconds(nubix) - cpu_before;
    const double seconds = std::chrono::duration<double>(all_logged - t0).count();
    test::stop(nubix);
    if (logged < kTotal) {
      state.SkipWithError(("only " + std::to_string(logged) + " events were logged").c_str());
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["events_per_s"] = kTotal / seconds;
    state.counters["hooks_done_s"] = std::chrono::duration<double>(last_exit - t0).count();
    state.counters["logged_after_last_exit_s"] = std::chrono::duration<double>(all_logged - last_exit).count();
    state.counters["nubix_cpu_ms_per_event"] = 1000.0 * std::max(0.0, cpu - rest_per_second * seconds) / kTotal;
    state.counters["nubix_cpu_ms_per_event_gross"] = 1000.0 * cpu / kTotal;
  }
}
BENCHMARK(HookBurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::on_display(NUBIX_XVFB_WRAP, "hook_burst_bench", argc, argv)) return 1;
  private_folders();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_root);
  return 0;
}
