// What turning the phone link on costs the main thread: start_phone_link with the certificate and
// token already stored (every start after the first), and with a new pair made and stored (the
// first start, or after the store lost them). Over an in-memory credential store, so the figure is
// the link's own work (key generation, certificate, listener, TLS setup), not a keyring's. Each
// iteration stops the link again outside the timing.
#include <benchmark/benchmark.h>

#include "app/foundation/secrets.h"
#include "app/phone_link/phone_link.h"
#include "platform/fake/secret_store.h"

namespace {

void run(benchmark::State& state, bool stored) {
  auto store = std::make_shared<platform::fake::MemoryCredentialStore>();
  set_credential_store(store);
  PhoneLink link(link_secrets());
  for (auto _ : state) {
    if (!stored) {
      state.PauseTiming();
      (void)set_link_secret("phone-link-cert", "");
      (void)set_link_secret("phone-link-key", "");
      state.ResumeTiming();
    }
    auto started = start_phone_link(link);
    state.PauseTiming();
    if (!started) state.SkipWithError(started.error().c_str());
    stop_phone_link(link);
    state.ResumeTiming();
  }
  set_credential_store(nullptr);
}

void StartWithStoredPair(benchmark::State& state) { run(state, true); }
void StartWithNewPair(benchmark::State& state) { run(state, false); }

}  // namespace

BENCHMARK(StartWithStoredPair)->Unit(benchmark::kMillisecond);
BENCHMARK(StartWithNewPair)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
