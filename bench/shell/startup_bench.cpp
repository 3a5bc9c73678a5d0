// Start-up of the window shell as a user meets it: from a fresh process to the first page loaded
// (one window: the island) and to every page loaded (all four windows), with the resident memory of
// the main process and of its WebKit processes at that moment. Each iteration is a new process.
// Without a display the benchmark restarts itself on a virtual one (Xvfb).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/shell/app_context.h"
#include "app/shell/assets.h"
#include "app/shell/setup_windows.h"
#include "bench/support/virtual_display.h"
#include "platform/window_shell.h"
#include "tests/support/proc.h"

namespace {

struct Sample {
  double seconds = 0;
  double main_mb = 0;
  double web_mb = 0;
  int web_processes = 0;
};

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// In the child: build the shell and the windows, wait for every page, measure, report, exit.
[[noreturn]] void child(int fd, bool all_windows, std::chrono::steady_clock::time_point t0) {
  std::string dir = std::filesystem::temp_directory_path() / ("nubix-bench-" + std::to_string(getpid()));
  setenv("LOCALAPPDATA", dir.c_str(), 1);
  setenv("APPDATA", dir.c_str(), 1);
  AppContext ctx = generate_app_context();
  platform::ShellOptions o;
  o.assets = [&ctx](std::string_view path) { return serve_asset(*ctx.assets, ctx.csp, path); };
  o.data_dir = dir;
  auto shell = platform::WindowShell::create(std::move(o));
  if (!shell) _exit(2);
  auto& s = **shell;
  std::vector<platform::WindowSpec> specs{ctx.island};
  if (all_windows) specs.insert(specs.end(), {settings_window_spec(), pet_window_spec(), pill_window_spec()});
  auto pending = std::make_shared<std::set<std::string>>();
  for (const auto& spec : specs) {
    if (!s.create_window(spec)) _exit(3);
    pending->insert(spec.label);
    (void)s.add_listener(spec.label, [&s, pending, label = spec.label](platform::WindowEvent& e) {
      if (e.kind != platform::WindowEventKind::page_loaded) return;
      if (pending->erase(label) && pending->empty()) s.quit(0);
    });
  }
  g_timeout_add_seconds(30, [](gpointer p) { static_cast<platform::WindowShell*>(p)->quit(1); return G_SOURCE_REMOVE; }, &s);
  if (s.run() != 0) _exit(4);
  Sample r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.main_mb = rss_mb(getpid());
  for (pid_t kid : test::children_of(getpid())) {
    r.web_mb += rss_mb(kid);
    ++r.web_processes;
  }
  [[maybe_unused]] auto n = write(fd, &r, sizeof r);
  std::filesystem::remove_all(dir);
  _exit(0);
}

void BM_ShellStartup(benchmark::State& state) {
  const bool all = state.range(0) == 4;
  Sample total;
  int runs = 0;
  for (auto _ : state) {
    int p[2];
    if (pipe(p) != 0) return state.SkipWithError("pipe");
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      child(p[1], all, t0);
    }
    close(p[1]);
    Sample r;
    ssize_t n = read(p[0], &r, sizeof r);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != sizeof r) return state.SkipWithError("the shell did not load its pages");
    state.SetIterationTime(r.seconds);
    total.main_mb += r.main_mb;
    total.web_mb += r.web_mb;
    total.web_processes += r.web_processes;
    ++runs;
  }
  if (runs == 0) return;
  state.counters["main_rss_MB"] = total.main_mb / runs;
  state.counters["webkit_rss_MB"] = total.web_mb / runs;
  state.counters["webkit_processes"] = static_cast<double>(total.web_processes) / runs;
  state.counters["total_rss_MB"] = (total.main_mb + total.web_mb) / runs;
}
BENCHMARK(BM_ShellStartup)->Arg(1)->Arg(4)->ArgName("windows")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::on_display(NUBIX_XVFB_WRAP, "shell_startup_bench", argc, argv)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
