// The real nubix program as a user starts it at login (four windows: island, hub hidden, pet,
// pill), one fresh process per iteration, in two series: FirstStart gives every start folders of
// its own (nothing cached: GStreamer's plugin registry, WebKit's caches and the product's files are
// made anew), LaterStart reuses the folders of one start made before the series (a user's usual
// start):
//  - island_notch_median_ms: from exec to the island's first frame on screen: the first time the
//    top strip of the display shows the island's shape, which starts as a black notch (at least
//    100 black points of a 2-pixel grid where the root is blue; the window is cut to what its page
//    drew, so a black point can be undrawn window only for the frame or two before the page's
//    pixels arrive);
//  - island_s (island_median_ms): from exec to the island's first coloured pixel: the top strip
//    shows a pixel of the drawn island that is neither black nor the root (read back from the X
//    server, over a root window painted blue, every 4 ms): the greeting's card, which its
//    animation brings in from 0.2 s after it begins;
//  - started_ms: from exec to the setup's "started" line (all four windows created);
//  - memory: PSS (from /proc/<pid>/smaps_rollup) of nubix and every WebKit process it started:
//    start_total_pss_MB once all four pages are in and the processes have gone quiet, the others
//    once nubix and its web process have handed back the pages only their start used (the log
//    says so, some seconds after the setup) and they have gone quiet again. LaterStartSteady
//    measures the same 120 s after the hand-back (steady_total_pss_MB), when the pages' periodic
//    work has taken back what it uses.
// NUBIX_WEBVIEW_ACCELERATION passes through, so one run per policy compares them. For comparing
// builds start by start: NUBIX_BENCH_STARTS sets the starts of each series (9 by default),
// NUBIX_BENCH_FRAME_ONLY=1 ends each start once it is measured up to "started" (no memory), and
// each start's figures go to standard error ("start: notch … card … started … ms").
// Without a display the benchmark restarts itself on a virtual one (Xvfb).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "bench/support/virtual_display.h"
#include "tests/island_page/x11_probe.h"
#include "tests/support/proc.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr unsigned long kRoot = 0x3A6EA5;  // the root window's colour during the benchmark
namespace fs = std::filesystem;

double pss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Pss:")) return std::stod(line.substr(4)) / 1024.0;
  return 0;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Private folders; a first start finds them empty.
fs::path fresh_folders(const std::string& name) {
  const fs::path root = fs::temp_directory_path() / ("nubix-start-bench-" + std::to_string(getpid()) + "-" + name);
  std::error_code ec;
  fs::remove_all(root, ec);
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR"}) {
    fs::create_directories(root / name);
    fs::permissions(root / name, fs::perms::owner_all);
    setenv(name, (root / name).c_str(), 1);
  }
  unsetenv("USERPROFILE");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CACHE_HOME");
  return root;
}

pid_t spawn_nubix() {
  // NUBIX_BENCH_PROGRAM compares another build of the program in the same run.
  const char* program = std::getenv("NUBIX_BENCH_PROGRAM");
  const char* argv[] = {program && *program ? program : NUBIX_PROGRAM, "--autostart", nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Processor seconds of nubix and its children, to see when the start-up work is over.
double busy_seconds(pid_t nubix) {
  double s = test::cpu_seconds(test::proc_stat_rest(nubix));
  for (pid_t kid : test::children_of(nubix)) s += test::cpu_seconds(test::proc_stat_rest(kid));
  return s;
}

// The top strip of the screen, where the island shows at start, holds a pixel of the drawn island:
// neither the blue root nor pure black (what a window shows before its page has drawn, and the
// transparent parts of a window without a compositor).
struct Strip {
  bool coloured = false;  // a pixel neither the root's nor black
  int black = 0;          // black points
};
Strip read_strip(Display* display) {
  Strip strip;
  const int width = DisplayWidth(display, DefaultScreen(display));
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, width, 200, AllPlanes, ZPixmap);
  if (!image) return strip;
  for (int y = 0; y < 200 && !strip.coloured; y += 2)
    for (int x = 0; x < width && !strip.coloured; x += 2) {
      const unsigned long p = XGetPixel(image, x, y) & 0xFFFFFF;
      if (p == 0) ++strip.black;
      else strip.coloured = p != kRoot;
    }
  XDestroyImage(image);
  return strip;
}
constexpr int kNotchPoints = 100;

struct Memory {
  double main_mb = 0, network_mb = 0, web_mb = 0;
  double total() const { return main_mb + network_mb + web_mb; }
};
struct Start {
  double notch = 0, island = 0, started = 0;  // seconds after exec
  double start_mb = 0;                        // all processes, before the hand-back (0: not taken)
  Memory after;                               // once the pages are handed back
  double steady_mb = 0;  // all processes, a while after the hand-back (0: not taken)
};

// Quiet: a whole second with less than 20 ms of processor time in each quarter (a process only
// waiting for a processor on a busy machine would look quiet for a quarter), at most 30 s.
void wait_quiet(pid_t nubix) {
  for (double last = busy_seconds(nubix), waited = 0, quiet = 0; quiet < 4 && waited < 30; waited += 0.25) {
    std::this_thread::sleep_for(250ms);
    const double now = busy_seconds(nubix);
    quiet = now - last < 0.02 ? quiet + 1 : 0;
    last = now;
  }
}

Memory memory_of(pid_t nubix) {
  Memory m;
  m.main_mb = pss_mb(nubix);
  for (pid_t kid : test::children_of(nubix)) {
    const std::string name = comm(kid);
    if (name.starts_with("WebKitNetwork")) m.network_mb += pss_mb(kid);
    else if (name.starts_with("WebKitWebProces")) m.web_mb += pss_mb(kid);
  }
  return m;
}

constexpr std::string_view kHandedBack = "memory: start-up pages handed back in the web process";

// One start of nubix in `root`'s folders: its first frame, its "started" line, then its memory once
// quiet. An empty error is success.
std::string measure_start(const fs::path& root, Start& out, std::chrono::seconds steady_after = 0s) {
  const fs::path log = root / "LOCALAPPDATA" / "Nubix" / "nubix.log";
  const std::size_t log_before = read_all(log).size();  // a later start appends to the same log
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t nubix = spawn_nubix();
  if (nubix <= 0) return "nubix did not start";
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    stop(nubix);
    return "no X display";
  }
  std::optional<double> notch, island, started_at;
  while ((!started_at || !island) && std::chrono::steady_clock::now() - t0 < 30s) {
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!island) {
      const Strip strip = read_strip(display);
      if (!notch && (strip.coloured || strip.black >= kNotchPoints)) notch = now;
      if (strip.coloured) island = now;
    }
    if (!started_at && read_all(log).find(" started ---", log_before) != std::string::npos) started_at = now;
    std::this_thread::sleep_for(4ms);
  }
  XCloseDisplay(display);
  if (!started_at || !island) {
    stop(nubix);
    return started_at ? "the island did not show within 30 s" : "no \"started\" line within 30 s";
  }
  out.notch = notch.value_or(*island);
  out.island = *island;
  out.started = *started_at;
  std::fprintf(stderr, "start: notch %.1f card %.1f started %.1f ms\n", 1000 * out.notch, 1000 * out.island,
               1000 * out.started);
  if (const char* only = std::getenv("NUBIX_BENCH_FRAME_ONLY"); only && std::string_view(only) == "1") {
    stop(nubix);
    return {};
  }

  wait_quiet(nubix);
  if (read_all(log).find(kHandedBack, log_before) == std::string::npos) out.start_mb = memory_of(nubix).total();
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       read_all(log).find(kHandedBack, log_before) == std::string::npos;) {
    if (std::chrono::steady_clock::now() > until) {
      stop(nubix);
      return "the web process did not hand back its start pages within 60 s";
    }
    std::this_thread::sleep_for(100ms);
  }
  wait_quiet(nubix);
  out.after = memory_of(nubix);
  if (steady_after > 0s) {
    std::this_thread::sleep_for(steady_after);
    out.steady_mb = memory_of(nubix).total();
  }
  stop(nubix);
  return {};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(benchmark::State& state, const std::vector<Start>& starts) {
  if (starts.empty()) return;
  std::vector<double> notch, island, started;
  Memory sum;
  double start_mb = 0, steady_mb = 0, start_n = 0, steady_n = 0;
  for (const Start& s : starts) {
    notch.push_back(s.notch);
    island.push_back(s.island);
    started.push_back(s.started);
    sum.main_mb += s.after.main_mb;
    sum.network_mb += s.after.network_mb;
    sum.web_mb += s.after.web_mb;
    if (s.start_mb > 0) start_mb += s.start_mb, ++start_n;
    if (s.steady_mb > 0) steady_mb += s.steady_mb, ++steady_n;
  }
  const double n = static_cast<double>(starts.size());
  state.counters["island_notch_median_ms"] = 1000 * median(notch);
  state.counters["island_median_ms"] = 1000 * median(island);
  state.counters["started_median_ms"] = 1000 * median(started);
  if (sum.total() <= 0) return;  // frame only
  state.counters["nubix_pss_MB"] = sum.main_mb / n;
  state.counters["network_pss_MB"] = sum.network_mb / n;
  state.counters["web_pss_MB"] = sum.web_mb / n;
  state.counters["total_pss_MB"] = sum.total() / n;
  if (start_n > 0) state.counters["start_total_pss_MB"] = start_mb / start_n;
  if (steady_n > 0) state.counters["steady_total_pss_MB"] = steady_mb / steady_n;
}

void remove_folders(const fs::path& root) {
  std::error_code ec;  // a web process still on its way out may write there a moment longer
  fs::remove_all(root, ec);
}

// A series of measured starts, each in the folders `folders` gives for it; `fresh` folders are
// removed after their start.
void series(benchmark::State& state, const std::function<fs::path(std::size_t)>& folders, bool fresh,
            std::chrono::seconds steady_after = 0s) {
  std::vector<Start> starts;
  for (auto _ : state) {
    const fs::path root = folders(starts.size());
    Start start;
    if (std::string error = measure_start(root, start, steady_after); !error.empty())
      return state.SkipWithError(error.c_str());
    state.SetIterationTime(start.island);
    starts.push_back(start);
    if (fresh) remove_folders(root);
  }
  report(state, starts);
}

void FirstStart(benchmark::State& state) {
  series(state, [](std::size_t n) { return fresh_folders("first-" + std::to_string(n)); }, true);
}
// Starts in a series: NUBIX_BENCH_STARTS, else 9.
int starts_per_series() {
  const char* text = std::getenv("NUBIX_BENCH_STARTS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 9;
}

BENCHMARK(FirstStart)->Iterations(starts_per_series())->UseManualTime()->Unit(benchmark::kMillisecond);

void LaterStart(benchmark::State& state) {
  const fs::path root = fresh_folders("later");
  Start first;
  if (std::string error = measure_start(root, first); !error.empty()) return state.SkipWithError(error.c_str());
  series(state, [&root](std::size_t) { return root; }, false);
  remove_folders(root);
}
BENCHMARK(LaterStart)->Iterations(starts_per_series())->UseManualTime()->Unit(benchmark::kMillisecond);

void LaterStartSteady(benchmark::State& state) {
  const fs::path root = fresh_folders("steady");
  Start first;
  if (std::string error = measure_start(root, first); !error.empty()) return state.SkipWithError(error.c_str());
  series(state, [&root](std::size_t) { return root; }, false, 120s);
  remove_folders(root);
}
BENCHMARK(LaterStartSteady)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::on_display(NUBIX_XVFB_WRAP, "nubix_start_bench", argc, argv)) return 1;
  island_probe::paint_root(kRoot);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
