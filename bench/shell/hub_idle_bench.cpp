// What the settings hub costs while it is shown and left alone, measured on the real nubix
// program as a user starts it (the hub opens at launch) with its own folders: the processor time of
// nubix and of its WebKit processes over 60 s with the pointer still, away from the windows, and the
// proportional memory (PSS) of nubix and those processes 30 s and 5 min after the start.
// NUBIX_BENCH_PROGRAM measures another build in the same way; NUBIX_BENCH_PSS_AFTER_S moves the
// late memory reading (300 by default). Without a display the benchmark restarts itself on a
// virtual one (Xvfb). About five and a half minutes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/real_program.h"
#include "bench/support/virtual_display.h"
#include "tests/island_page/x11_probe.h"
#include "tests/support/proc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void private_folders() {
  const auto root = bench::use_private_folders("nubix-hub-idle-bench");
  // As a later start: the folders hold the GL renderer an earlier start found.
  std::filesystem::create_directories(root / "LOCALAPPDATA" / "Nubix" / "webkit");
  const std::string renderer = test::capture(std::string(NUBIX_GL_PROBE) + " 2>/dev/null");
  std::ofstream(root / "LOCALAPPDATA" / "Nubix" / "webkit" / "gl-renderer") << renderer;
}

std::string program() { return bench::program_under_test(NUBIX_PROGRAM); }

// nubix and every process below it (its WebKit processes).
std::vector<pid_t> family(pid_t nubix) {
  std::vector<pid_t> out{nubix};
  for (size_t i = 0; i < out.size(); ++i)
    for (pid_t kid : test::children_of(out[i])) out.push_back(kid);
  return out;
}

double cpu_of(const std::vector<pid_t>& pids) {
  double s = 0;
  for (pid_t p : pids) s += test::cpu_seconds(test::proc_stat_rest(p));
  return s;
}

// Proportional set size in MB (smaps_rollup's "Pss:" line, in kB), and its anonymous part
// ("Pss_Anon:"). The rest is file pages, shared out among every process that maps them: other
// programs of WebKit running beside it (other runs of this benchmark too) lower that part, so the
// anonymous part is the one to compare between runs on a busy machine.
struct Pss {
  double all = 0, anon = 0;
};
Pss pss_mb(const std::vector<pid_t>& pids) {
  Pss kb;
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Pss:")) kb.all += std::atof(line.c_str() + 4);
      if (line.starts_with("Pss_Anon:")) kb.anon += std::atof(line.c_str() + 9);
    }
  }
  return {kb.all / 1024.0, kb.anon / 1024.0};
}

void HubShownIdle(benchmark::State& state) {
  const char* after = std::getenv("NUBIX_BENCH_PSS_AFTER_S");
  const auto pss_after = std::chrono::seconds(after && *after ? std::atoi(after) : 300);
  for (auto _ : state) {
    island_probe::move_pointer(1270, 790);  // the bare desktop's corner, away from the island's strip
    const auto started = Clock::now();
    const pid_t nubix = test::spawn({program()});
    // The hub's window is made hidden at the start and then shown.
    const auto hub_shown = [] {
      auto id = island_probe::find_island({"1100x720"});
      return id && test::capture("xwininfo -id " + *id + " 2>/dev/null").find("IsViewable") != std::string::npos;
    };
    if (nubix <= 0 || !island_probe::eventually(hub_shown, 60s)) {
      if (nubix > 0) test::stop(nubix);
      state.SkipWithError("the hub did not show");
      return;
    }
    std::this_thread::sleep_until(started + 30s);
    const Pss pss_30s = pss_mb(family(nubix));
    // The measured minute: every process of the program, nubix apart.
    const auto pids = family(nubix);
    const double nubix_before = cpu_of({nubix}), all_before = cpu_of(pids);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double nubix_cpu = cpu_of({nubix}) - nubix_before, all_cpu = cpu_of(pids) - all_before;
    std::this_thread::sleep_until(started + pss_after);
    const Pss pss_late = pss_mb(family(nubix));
    test::stop(nubix);
    state.counters["hub_idle_cpu_percent"] = 100.0 * all_cpu / seconds;
    state.counters["nubix_cpu_percent"] = 100.0 * nubix_cpu / seconds;
    state.counters["web_processes_cpu_percent"] = 100.0 * (all_cpu - nubix_cpu) / seconds;
    state.counters["pss_mb_30s"] = pss_30s.all;
    state.counters["pss_mb_late"] = pss_late.all;
    state.counters["pss_anon_mb_30s"] = pss_30s.anon;
    state.counters["pss_anon_mb_late"] = pss_late.anon;
    state.counters["processes"] = static_cast<double>(pids.size());
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(HubShownIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::on_display(NUBIX_XVFB_WRAP, "hub_idle_bench", argc, argv)) return 1;
  private_folders();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
