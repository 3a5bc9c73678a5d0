// The wake-phrase listener on a private PulseAudio server with the tiny recognizer model: what it
// costs while the microphone hears only silence (the process's CPU as a share of one core), and
// how long after the end of a spoken question the Claude request goes out (by design this
// includes the 0.75 s of quiet that ends an utterance). Also the utterance detector alone.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "app/flow/files.h"
#include "app/flow/state.h"
#include "app/foundation/identity.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/speech/models.h"
#include "app/speech/recognizer.h"
#include "app/voice/listener.h"
#include "app/voice/utterance.h"
#include "platform/fake/secret_store.h"
#include "tests/support/program.h"
#include "tests/support/sound_server.h"
#include "tests/support/speech_assets.h"
#include "tests/support/temp_env.h"
#include "tests/voice/island_stand_in.h"
#include "tests/voice/messages_script.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One listening rig for the whole program: the endpoint is decided once per process.
struct Rig {
  test::TempEnv env;
  test::MessagesScript api;
  std::unique_ptr<test::SoundServer> server;
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
  fs::path clip = env.root() / "ok-nubix.wav";
  bool ready = false;

  Rig() {
    env.set("NUBIX_ANTHROPIC_BASE_URL", api.url("/"));
    auto store = std::make_shared<platform::fake::MemoryCredentialStore>();
    (void)store->write(kAppIdentifier, "anthropic-api-key", "sk-ant-bench");
    set_credential_store(store);
    set_event_emitter(std::make_shared<test::IslandStandIn>([](const Json&) { return R"([])"; }, true));
    const fs::path table = env.root() / "table.json";
    if (!test::make_tiny_recognizer(model_dir(kRecognizerSet), table, "",
                                    "\u2581ok \u2581nubix \u2581what \u2581time \u2581is \u2581it"))
      return;
    env.set("NUBIX_MODEL_TABLE", table.string());
    server = std::make_unique<test::SoundServer>(std::vector<std::string>{
        "module-null-sink sink_name=micfeed channels=1", "module-remap-source source_name=mic master=micfeed.monitor"});
    if (!server->ready() || !server->pactl("set-default-source mic") || !test::make_speech_clip(clip, 0, "OK Nubix"))
      return;
    auto flow = read_flow_state(flow_folder(), now_millis());
    flow->data.prefs.voice = true;
    states->manage("flow", flow);
    VoiceListenerPorts ports;
    ports.brain.tools.island_wait = 2s;
    ports.brain.configured_model = [] { return std::string(); };
    set_voice_listener_ports(ports);
    start_voice_listener(states);
    ready = test::eventually(
        [] { return test::read_file(local_data_dir() / "nubix.log").find("Parakeet loaded in") != std::string::npos; },
        60s);
  }
};
Rig* made_rig = nullptr;
Rig& rig() {
  if (!made_rig) made_rig = new Rig();
  return *made_rig;
}

// The listener stops and its sound server with it, so nothing outlives the program.
void end_rig() {
  if (!made_rig) return;
  if (auto flow = made_rig->states->get<FlowState>("flow")) {
    std::lock_guard lock(flow->mutex);
    flow->data.prefs.voice = false;
  }
  start_voice_listener(made_rig->states);
  test::eventually([] { return voice_loop_threads() == 0; }, 20s);
  delete made_rig;
  made_rig = nullptr;
}

void BM_ListenerWhileSilent(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready) return state.SkipWithError("no listening rig (sound server, model or clip)");
  std::this_thread::sleep_for(1s);  // the capture has settled
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    cpu += process_cpu_seconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_ListenerWhileSilent)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_QuestionEndToRequest(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready) return state.SkipWithError("no listening rig (sound server, model or clip)");
  double total_ms = 0;
  for (auto _ : state) {
    const size_t before = r.api.count();
    r.api.script({test::claude_reply(Json::array({test::text_block("Four.")}))});
    const pid_t player = test::spawn({"/usr/bin/paplay", "--latency-msec=20", "-d", "micfeed", r.clip.string()});
    test::wait_exit(player, 60s);
    const auto played = std::chrono::steady_clock::now();
    if (!test::eventually([&] { return r.api.count() > before; }, 30s, 1ms))
      return state.SkipWithError("the question never reached the API");
    total_ms += std::chrono::duration<double, std::milli>(r.api.last_sent() - played).count();
    std::this_thread::sleep_for(1s);  // the answer is shown and the listener is idle again
  }
  state.counters["ms_end_of_clip_to_request"] = total_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_QuestionEndToRequest)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectorOneSecondOfSilence(benchmark::State& state) {
  const std::vector<float> second(16'000, 0.0005f);
  UtteranceDetector detector;
  for (auto _ : state) {
    detector.feed(second);
    benchmark::DoNotOptimize(detector.take_finished());
  }
}
BENCHMARK(BM_DetectorOneSecondOfSilence)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  end_rig();
  return 0;
}
