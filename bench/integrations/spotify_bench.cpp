// How long Spotify's change notification takes to reach the island as the event "spotify": a fake
// player (tests/support/fake_mpris_player.py) on a private session bus changes its track, and the
// time from its PropertiesChanged to the emitted event is measured (wall clock, both sides).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/foundation/events.h"
#include "app/integrations/spotify.h"
#include "tests/support/program.h"

namespace {

// Times sixty track changes one after another, then hands the finished figures to Google
// Benchmark, which only replays them. main first restarts the program under the session bus
// script; measure() then asks the fake player for each change, and TitleClock, installed as the
// event emitter, stamps the matching event. The difference of the two stamps goes into samples(),
// which must be filled before the benchmark is registered. Both stamps are wall clock milliseconds
// because they come from different processes.
double now_ms() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()) /
         1000.0;
}

// Notes when a "spotify" event with a given title arrives.
class TitleClock final : public EventEmitter {
 public:
  void emit_to(std::string_view, std::string_view event, const Json& payload) override {
    if (event != "spotify" || payload["track"].is_null()) return;
    std::lock_guard lock(mutex_);
    // Kept even when nobody is waiting yet, so an event that beats the call to wait() is still
    // found.
    arrivals_.emplace_back(payload["track"]["title"].get<std::string>(), now_ms());
    cv_.notify_all();
  }
  void emit_all(std::string_view, const Json&) override {}
  std::optional<double> wait(const std::string& title) {
    std::unique_lock lock(mutex_);
    std::optional<double> at;
    // The predicate also runs before the first sleep, and the earliest arrival of a title wins, so
    // a repeated event does not change the time. After 10 s without a match the result is empty.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& [t, when] : arrivals_)
        if (t == title) return at = when, true;
      return false;
    });
    return at;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, double>> arrivals_;
};

std::string fake_call(const std::string& method_and_args) {
  return test::capture("/usr/bin/gdbus call --session --dest org.mpris.MediaPlayer2.spotify "
                       "--object-path /org/mpris/MediaPlayer2 --method org.nubix.FakePlayer." +
                       method_and_args + " 2>/dev/null");
}

std::vector<double>& samples() {
  static std::vector<double> s;
  return s;
}

bool measure() {
  const pid_t fake = test::spawn({"/usr/bin/python3", NUBIX_SOURCE_DIR "/tests/support/fake_mpris_player.py"});
  if (!test::eventually([] { return fake_call("Calls").find('[') != std::string::npos; }, std::chrono::seconds(20)))
    return false;
  auto clock = std::make_shared<TitleClock>();
  // Set before the watcher starts, so its events already reach the clock.
  set_event_emitter(clock);
  sync_spotify_watcher({"integration_spotify"});
  bool ok = true;
  for (int i = 0; i < 60 && ok; ++i) {
    // A different title per round keeps a late event of an earlier round from being taken for this
    // one.
    const std::string title = "Song " + std::to_string(i);
    const std::string out = fake_call("Update '{\"title\":\"" + title + "\",\"artist\":[\"A\"],\"album\":\"B\"}'");
    // The number is read from just after the bracket. Without a bracket, npos + 1 wraps to 0 and
    // parsing starts at the beginning; empty output gives 0, which fails the check below.
    const double sent = std::strtod(out.c_str() + out.find('(') + 1, nullptr);
    auto arrived = clock->wait(title);
    if (!arrived || sent <= 0) ok = false;
    else samples().push_back(*arrived - sent);
  }
  sync_spotify_watcher({});
  set_event_emitter(nullptr);
  test::stop(fake);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // A private session bus of our own: the user's players must not answer.
  if (!std::getenv("NUBIX_SPOTIFY_BENCH_BUS")) {
    // Marks the restarted process, which inherits the variable and so skips this branch.
    setenv("NUBIX_SPOTIFY_BENCH_BUS", "1", 1);
    std::vector<char*> args{const_cast<char*>(NUBIX_SOURCE_DIR "/tests/support/with-session-bus.sh"), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv failed.
    std::perror("execv");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (!measure()) {
    std::fprintf(stderr, "spotify_bench: the fake player's changes did not all arrive\n");
    return 1;
  }
  benchmark::RegisterBenchmark("BM_SpotifyNotificationToEvent", [](benchmark::State& state) {
    // Sorts a copy, so the replay below keeps the measured order.
    auto sorted = samples();
    std::sort(sorted.begin(), sorted.end());
    size_t i = 0;
    // Manual time is in seconds: a 2.5 ms sample is reported as 0.0025.
    for (auto _ : state) state.SetIterationTime(samples()[i++ % samples().size()] / 1000.0);
    // With 60 samples this is index 30, the upper of the two middle values.
    state.counters["median_ms"] = sorted[sorted.size() / 2];
    state.counters["max_ms"] = sorted.back();
  })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(static_cast<int64_t>(samples().size()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
