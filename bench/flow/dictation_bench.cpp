// The dictation road's own costs.
// KeyEventOnRecordThread: one key transition through the key watch on the record thread (a key in
// no combination going down and up, each sent to the loop's channel as OtherKey or nothing), ns.
// KeyUpToXterm: from right Ctrl going up (XTest) to the text arriving in an xterm running cat,
// through the real key hook, loop, finish worker, key wait and paste; the recording is 5 s of a
// spoken clip handed over as captured and the transcript is given, so the figure leaves out the
// capture and the speech model's own time. Reports the median over the iterations in ms.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "app/flow/dictation.h"
#include "app/flow/flow_keys.h"
#include "app/flow/key_watch.h"
#include "bench/support/virtual_display.h"
#include "platform/key_hook.h"
#include "tests/support/gtk_loop.h"
#include "tests/support/program.h"
#include "tests/support/speech_assets.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

void KeyEventOnRecordThread(benchmark::State& state) {
  KeyWatch watch;
  auto channel = std::make_shared<FlowKeyChannel>();
  watch.set_combinations({163}, {113}, 0, 0);
  watch.set_sender(flow_key_sender(channel));
  FlowKeyEvent drained;
  size_t n = 0;
  for (auto _ : state) {
    const auto now = Clock::now();
    watch.key(65, (n & 1) == 0, false, now, now);
    if ((++n & 1023) == 0)
      while (channel->receive(Clock::now(), drained) == FlowKeyChannel::Got::event) {
      }
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(KeyEventOnRecordThread);

void KeyUpToXterm(benchmark::State& state) {
  test::TempEnv env;
  test::GtkLoop gtk;
  const fs::path clip = env.root() / "clip.wav";
  if (!test::make_speech_clip(clip, 1.1)) return state.SkipWithError("espeak-ng or sox failed");
  std::vector<float> samples = test::read_wav_s16(clip);
  samples.resize(80'000, 0.0f);  // 5 s

  const fs::path ready = env.root() / "ready", got = env.root() / "got";
  const std::string script = "stty -icanon -echo; : > " + test::shell_quote(ready.string()) + "; exec cat > " +
                             test::shell_quote(got.string());
  test::Running xterm{test::spawn({"/bin/sh", "-c", "exec xterm -T bench-xterm -e sh -c " + test::shell_quote(script)})};
  if (!test::eventually([&] { return fs::exists(ready); }, 20s) ||
      !test::eventually_slowly(
          [] { return test::capture("xdotool getactivewindow getwindowname 2>/dev/null") == "bench-xterm\n"; }, 20s))
    return state.SkipWithError("the xterm did not start");

  auto flow = read_flow_state(env.root() / "Flow", 0);
  flow->data.prefs.keepDays = 0;
  KeyWatch& watch = key_watch();
  watch.set_combinations({163}, {}, 0, 0);
  auto channel = std::make_shared<FlowKeyChannel>();
  watch.set_sender(flow_key_sender(channel));
  platform::KeyHookCallbacks callbacks;
  callbacks.key = [&watch](uint32_t vk, bool down, bool injected, Clock::time_point at) {
    watch.key(vk, down, injected, at, Clock::now());
  };
  auto hook = platform::start_key_hook("bravik-flow-key", callbacks, 3s);
  if (!hook) return state.SkipWithError(hook.error().c_str());

  std::atomic<bool> listening{false};
  DeliveryPorts delivery = default_delivery_ports();
  delivery.transcribe = [](std::span<const float>) { return std::optional(Transcript{"hi there!", {}}); };
  DictationLoopPorts ports;
  ports.now = [] { return Clock::now(); };
  ports.start = [&]() -> std::optional<ActiveDictation> {
    auto audio = std::make_shared<DictationAudio>();
    audio->samples = samples;
    audio->peak = 0.5f;
    listening = true;
    return ActiveDictation{AudioCapture{}, std::nullopt, Clock::now() - 5s, audio};
  };
  ports.deliver = [&](FinishedRecording r) { (void)deliver_dictation(*flow, std::move(r), delivery); };
  ports.set_phase = [](const std::string&) {};
  ports.bands = [](const std::array<float, 9>&) {};
  ports.notice = [](std::string, std::string, std::string, std::optional<PillButton>, std::chrono::milliseconds) {};
  ports.log = [](const std::string&) {};
  std::thread loop_thread([&] {
    DictationLoop loop(ports, Clock::now());
    run_dictation_loop(loop, *channel);
  });

  Display* d = XOpenDisplay(nullptr);
  const KeyCode right_ctrl = XKeysymToKeycode(d, XK_Control_R);
  std::vector<double> ms;
  size_t expected = 0;
  for (auto _ : state) {
    listening = false;
    XTestFakeKeyEvent(d, right_ctrl, True, CurrentTime);
    XSync(d, False);
    while (!listening) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(350ms);  // a hold, not a tap
    expected += 9;
    const auto up = Clock::now();
    XTestFakeKeyEvent(d, right_ctrl, False, CurrentTime);
    XSync(d, False);
    while (fs::exists(got) && fs::file_size(got) < expected) std::this_thread::sleep_for(200us);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - up).count());
  }
  XCloseDisplay(d);
  (void)channel->push({FlowKeyKind::Stop, Clock::now()});
  loop_thread.join();
  hook->reset();
  watch.clear_sender();
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  // Let the clipboard restore threads end while GTK still serves.
  test::eventually([] { return pending_clipboard_restores() == 0; });
}
BENCHMARK(KeyUpToXterm)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!bench::on_display(NUBIX_WM_WRAP, "dictation_bench", argc, argv)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
