// Processor time the island costs the machine, measured on the real nubix program.
// IslandWebProcessCpu: the island's web processes while nothing happens, first with the island
// hidden (the wake strip, about 66 s after start) and then with the panel opened by a click and
// left still under a resting pointer, 30 s each, and nubix itself over the same two windows. The
// page's frame loop must be stopped in both.
// IslandThreadCpu: the island thread (it looks at the pointer every 16 ms while the island is
// shown) and the whole nubix process, 10 s with the pointer still and 10 s with it moving over
// the window below the bar.
// Both start as a later start does: the folders hold the GL renderer an earlier start found
// (NUBIX_BENCH_FIRST_START=1: a first start).
// Without a display the benchmark restarts itself on a virtual one (Xvfb). IslandWebProcessCpu
// takes about two and a half minutes, IslandThreadCpu about half a minute.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <stop_token>
#include <thread>

#include "bench/support/real_program.h"
#include "bench/support/virtual_display.h"
#include "tests/island_page/x11_probe.h"
#include "tests/support/proc.h"

namespace {

using namespace std::chrono_literals;
using namespace island_probe;

constexpr auto kWindow = 30s;

// Percent of one processor used by all the program's web processes over the window.
double web_cpu_percent(pid_t nubix) {
  auto total = [&] {
    double s = 0;
    for (pid_t p : web_processes(nubix)) s += cpu_seconds(p);
    return s;
  };
  const double before = total();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 100.0 * (total() - before) / seconds;
}

void private_folders() {
  const auto root = bench::use_private_folders("nubix-island-bench");
  // The open panel stays open under the resting pointer only with the island thread's pointer
  // reports; a long auto-close keeps it open (and its countdown away) for the measurement anyway.
  std::filesystem::create_directories(root / "APPDATA" / "Nubix");
  std::ofstream(root / "APPDATA" / "Nubix" / "settings.json") << "{\"autoCloseInterval\": 3600}\n";
  // A user's usual start follows an earlier one, which left the GL renderer it found (with a
  // software one the program then draws without GL of its own). NUBIX_BENCH_FIRST_START=1 measures
  // a first start instead.
  const char* first = std::getenv("NUBIX_BENCH_FIRST_START");
  if (!first || std::string(first) != "1") {
    std::filesystem::create_directories(root / "LOCALAPPDATA" / "Nubix" / "webkit");
    const std::string renderer = test::capture(std::string(NUBIX_GL_PROBE) + " 2>/dev/null");
    std::ofstream(root / "LOCALAPPDATA" / "Nubix" / "webkit" / "gl-renderer") << renderer;
  }
}

// NUBIX_BENCH_PROGRAM compares another build of the program in the same way.
std::string program() { return bench::program_under_test(NUBIX_PROGRAM); }

void IslandWebProcessCpu(benchmark::State& state) {
  for (auto _ : state) {
    move_pointer(100, 700);
    const pid_t nubix = spawn({program(), "--autostart"});  // as at login: the hub stays hidden
    if (nubix <= 0) {
      state.SkipWithError("nubix did not start");
      return;
    }
    std::string island;
    const bool found = eventually(
        [&] {
          auto id = find_island();
          if (id) island = *id;
          return id.has_value();
        },
        30s);
    if (!found || !eventually([&] { return geometry(island).starts_with("240x6+"); }, 100s)) {
      stop(nubix);
      state.SkipWithError("the island did not hide");
      return;
    }
    std::this_thread::sleep_for(2s);
    const double main_hidden_before = test::cpu_seconds(test::proc_stat_rest(nubix));
    const auto hidden_from = std::chrono::steady_clock::now();
    const double hidden = web_cpu_percent(nubix);
    const double hidden_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - hidden_from).count();
    state.counters["nubix_hidden_cpu_percent"] =
        100.0 * (test::cpu_seconds(test::proc_stat_rest(nubix)) - main_hidden_before) / hidden_seconds;

    move_pointer(640, 2);
    eventually([&] { return geometry(island).starts_with("720x520+"); }, 10s);
    move_pointer(640, 16);
    std::this_thread::sleep_for(1s);
    click();
    std::this_thread::sleep_for(3s);  // the panel springs open and settles
    const double main_before = test::cpu_seconds(test::proc_stat_rest(nubix));
    const auto open_from = std::chrono::steady_clock::now();
    const double open = web_cpu_percent(nubix);
    const double open_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - open_from).count();
    state.counters["nubix_open_still_cpu_percent"] =
        100.0 * (test::cpu_seconds(test::proc_stat_rest(nubix)) - main_before) / open_seconds;

    state.counters["hidden_cpu_percent"] = hidden;
    state.counters["open_still_cpu_percent"] = open;
    state.counters["web_processes"] = static_cast<double>(web_processes(nubix).size());
    state.SetIterationTime(std::chrono::duration<double>(2 * kWindow).count());
    stop(nubix);
  }
}
BENCHMARK(IslandWebProcessCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Milliseconds of processor time per second used by the island thread and by all of nubix over a
// window of time.
struct CpuRates {
  double thread = 0, process = 0;
};
CpuRates cpu_ms_per_second(pid_t nubix, pid_t thread, std::chrono::seconds window) {
  const std::string thread_stat = "/proc/" + std::to_string(nubix) + "/task/" + std::to_string(thread) + "/stat";
  const auto read = [&] {
    return CpuRates{test::cpu_seconds(test::stat_rest(thread_stat)), test::cpu_seconds(test::proc_stat_rest(nubix))};
  };
  const CpuRates before = read();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const CpuRates after = read();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {1000.0 * (after.thread - before.thread) / seconds, 1000.0 * (after.process - before.process) / seconds};
}

// Moves the pointer to and fro below the bar, 100 times a second, until stopped, as a mouse does
// (a device's motion).
void keep_pointer_moving(std::stop_token stop) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  for (int step = 0; !stop.stop_requested(); ++step) {
    const int x = 380 + (step * 7) % 520, y = 200 + (step * 3) % 200;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
    std::this_thread::sleep_for(10ms);
  }
  XCloseDisplay(display);
}

void IslandThreadCpu(benchmark::State& state) {
  constexpr auto kMeasure = 10s;
  for (auto _ : state) {
    move_pointer(640, 300);
    const pid_t nubix = spawn({program(), "--autostart"});
    pid_t island = -1;
    if (nubix <= 0 || !eventually([&] { return find_island().has_value(); }, 30s) ||
        !eventually([&] { return (island = test::thread_named(nubix, "island")) > 0; }, 10s)) {
      stop(nubix);
      state.SkipWithError("nubix or its island thread did not start");
      return;
    }
    std::this_thread::sleep_for(10s);  // start-up and the greeting are over; the island shows its bar
    const CpuRates still = cpu_ms_per_second(nubix, island, kMeasure);
    CpuRates moving;
    {
      std::jthread mover(keep_pointer_moving);
      moving = cpu_ms_per_second(nubix, island, kMeasure);
    }
    state.counters["island_thread_still_cpu_ms_per_s"] = still.thread;
    state.counters["island_thread_moving_cpu_ms_per_s"] = moving.thread;
    state.counters["nubix_still_cpu_ms_per_s"] = still.process;
    state.counters["nubix_moving_cpu_ms_per_s"] = moving.process;
    state.SetIterationTime(std::chrono::duration<double>(2 * kMeasure).count());
    stop(nubix);
  }
}
BENCHMARK(IslandThreadCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::on_display(NUBIX_XVFB_WRAP, "island_cpu_bench", argc, argv)) return 1;
  private_folders();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
