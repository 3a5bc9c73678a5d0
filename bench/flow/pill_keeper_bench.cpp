// The pill keeper's cost. PillKeeperPass: one pass of the loop while the pill shows (pause left out),
// over a window host that answers at once, so the figure is the keeper's own work: monitor, page,
// topmost and pointer checks. PillKeeperParkedCpu: processor time the keeper thread uses while the
// pill is parked (it should block and use none), over 2 s.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <ctime>
#include <thread>

#include "app/flow/pill.h"
#include "app/flow/pill_keeper.h"
#include "tests/island/fake_island_host.h"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<PillControl> make_pill(bool shown) {
  auto host = std::make_shared<test::FakeIslandHost>();
  MonitorRecord m;
  m.width = 1920;
  m.height = 1080;
  host->monitor_list = {m};
  host->windows["pill"] = {.pos = {kPillParked, kPillParked}, .size = {520, 170}, .scale = 1.0};
  host->pointer_at = PhysPoint{900, 1000};
  PillPorts ports;
  ports.host = host;
  ports.restack = [] { return PillRestack{}; };
  PillTimings t;
  t.keeper_pass = 0ms;
  auto pill = std::make_shared<PillControl>(true, ports, t);
  pill->set_hot_rects({{100, 120, 320, 44}, {40, 10, 440, 90}});
  if (shown) update_pill(*pill, [](PillState& s) { s.enabled = true; });
  return pill;
}

void PillKeeperPass(benchmark::State& state) {
  auto pill = make_pill(true);
  PillKeeper keeper(pill);
  for (auto _ : state) {
    pill->mark_page_heard();
    benchmark::DoNotOptimize(keeper.pass());
  }
  state.SetLabel("per pass, window host answering at once");
}
BENCHMARK(PillKeeperPass)->Unit(benchmark::kMicrosecond);

void PillKeeperParkedCpu(benchmark::State& state) {
  for (auto _ : state) {
    auto pill = make_pill(false);
    clockid_t clock{};
    std::thread keeper([pill] { PillKeeper(pill).run(); });
    pthread_getcpuclockid(keeper.native_handle(), &clock);
    timespec a{}, b{};
    clock_gettime(clock, &a);
    std::this_thread::sleep_for(2s);
    clock_gettime(clock, &b);
    pill->stop_keeper();
    keeper.join();
    const double used = static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    state.counters["keeper_cpu_ms_per_s"] = used * 1000.0 / 2.0;
    state.SetIterationTime(2.0);
  }
}
BENCHMARK(PillKeeperParkedCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
