// What saving the dictation preferences costs the main thread.
// SetPrefsRestartingKeys: one flow_set_prefs body that changes the dictation key while dictation is
// on, so the running key hook and loop are stopped (the loop thread joined) and new ones started
// (watch_flow_keys waits for the new hook on the X display), with prefs.json written; median ms.
// SetPrefsKeysUnchanged: the same save with the keys as they were (file, pill, event only); median ms.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "app/flow/flow_keys.h"
#include "app/flow/prefs_apply.h"
#include "bench/support/virtual_display.h"
#include "tests/support/temp_env.h"

namespace {

using Clock = std::chrono::steady_clock;

void run(benchmark::State& state, bool restart) {
  test::TempEnv env;
  auto flow = read_flow_state(env.root() / "Flow", 0);
  FlowPrefs prefs;
  prefs.enabled = true;
  (void)apply_flow_prefs(flow, prefs, 0);
  std::vector<double> ms;
  size_t n = 0;
  for (auto _ : state) {
    if (restart) prefs.key = (++n & 1) != 0 ? DictationKey::right_alt : DictationKey::right_ctrl;
    prefs.cleanup = !prefs.cleanup;
    const auto start = Clock::now();
    if (!apply_flow_prefs(flow, prefs, 0)) return state.SkipWithError("prefs.json could not be written");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  stop_flow_keys(*flow);
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}

void SetPrefsRestartingKeys(benchmark::State& state) { run(state, true); }
BENCHMARK(SetPrefsRestartingKeys)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void SetPrefsKeysUnchanged(benchmark::State& state) { run(state, false); }
BENCHMARK(SetPrefsKeysUnchanged)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!bench::on_display(NUBIX_WM_WRAP, "prefs_bench", argc, argv)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
