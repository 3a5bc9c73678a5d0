// The settings hub in WebKit as a user meets it: the time from navigate to the page shown (built,
// put in the panel and laid out), for each of its sixteen pages. One process loads the real hub
// page from the embedded assets; a small probe script served beside it walks the sidebar's pages
// several rounds and reports each navigation's time. The native side answers boot, the dictation
// status and the page's start; every other command answers null, as a soft call that found nothing.
// Without a display the benchmark restarts itself on a virtual one (Xvfb).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/shell/app_context.h"
#include "app/shell/assets.h"
#include "app/shell/setup_windows.h"
#include "bench/support/virtual_display.h"
#include "platform/window_shell.h"

namespace {

constexpr int kRounds = 5;

// Walks every page kRounds times (the first round also warms the page's modules up, so it is
// reported apart) and posts each time with the bench_page command, then bench_done.
constexpr std::string_view kProbe = R"JS(
import { invoke } from '/bridge.js';
import { ready } from '/hub/main.js';
import { pageIds } from '/hub/hub.js';
const hub = await ready;
for (let round = 0; round <= ROUNDS; round += 1) {
  for (const id of pageIds) {
    const t0 = performance.now();
    await hub.navigate(id);
    void document.querySelector('.hub-panel').offsetHeight;
    const ms = performance.now() - t0;
    if (round > 0) await invoke('bench_page', { page: id, ms });
  }
}
await invoke('bench_done', null);
)JS";

constexpr std::string_view kStatus = R"({"prefs":{"enabled":true,"key":"right_ctrl","edge":"bottom","mic":"","keepDays":30,
"cleanup":false,"defaultStyle":"natural","summaryEngine":"claude","openAtLaunch":true},
"models":{"parakeet":{"state":"ready","fraction":1,"error":null},"downloadMb":700},"keys":"ok","hasClaudeKey":false,
"mics":[],"platform":"linux","autostarted":false})";

std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}
std::vector<std::string>& page_order() {
  static std::vector<std::string> order;
  return order;
}

// Runs the hub once; false when it did not finish its rounds.
bool measure() {
  const std::string dir = std::filesystem::temp_directory_path() / ("nubix-hub-bench-" + std::to_string(getpid()));
  setenv("LOCALAPPDATA", dir.c_str(), 1);
  setenv("APPDATA", dir.c_str(), 1);
  AppContext ctx = generate_app_context();
  std::string probe(kProbe);
  probe.replace(probe.find("ROUNDS"), 6, std::to_string(kRounds));
  platform::ShellOptions o;
  o.assets = [&ctx, probe](std::string_view path) -> std::optional<platform::ServedAsset> {
    if (path == "/bench/probe.js") return platform::ServedAsset{probe, "text/javascript; charset=utf-8", {}};
    auto asset = serve_asset(*ctx.assets, ctx.csp, path);
    if (asset && path == "/settings.html") {
      const auto at = asset->bytes.find("</head>");
      if (at != std::string::npos) asset->bytes.insert(at, R"(<script type="module" src="/bench/probe.js"></script>)");
    }
    return asset;
  };
  o.data_dir = dir;
  platform::WindowShell* shell_ptr = nullptr;
  bool done = false;
  o.on_command = [&](platform::CommandCall call, platform::ReplyFn reply) {
    if (call.command == "boot") return reply(platform::CommandReply::value(R"({"settings":{},"version":"bench"})"));
    if (call.command == "flow_status") return reply(platform::CommandReply::value(std::string(kStatus)));
    if (call.command == "hub_shown") return reply(platform::CommandReply::value("true"));
    if (call.command == "bench_page") {
      auto args = nlohmann::json::parse(call.args_json, nullptr, false);
      const std::string page = args.value("page", "");
      if (!samples().contains(page)) page_order().push_back(page);
      samples()[page].push_back(args.value("ms", 0.0) / 1000.0);
    }
    if (call.command == "bench_done") {
      done = true;
      shell_ptr->quit(0);
    }
    reply(platform::CommandReply::value("null"));
  };
  auto shell = platform::WindowShell::create(std::move(o));
  if (!shell) return false;
  shell_ptr = shell->get();
  auto& s = **shell;
  if (!s.create_window(settings_window_spec())) return false;
  (void)s.show("settings");
  g_timeout_add_seconds(
      120, [](gpointer p) { static_cast<platform::WindowShell*>(p)->quit(1); return G_SOURCE_REMOVE; }, &s);
  s.run();
  std::filesystem::remove_all(dir);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::on_display(NUBIX_XVFB_WRAP, "hub_bench", argc, argv)) return 1;
  benchmark::Initialize(&argc, argv);
  if (!measure()) {
    std::fprintf(stderr, "hub_bench: the hub did not finish its rounds\n");
    return 1;
  }
  for (const auto& page : page_order()) {
    benchmark::RegisterBenchmark(("BM_HubNavigate/" + page).c_str(),
                                 [page](benchmark::State& state) {
                                   const auto& times = samples()[page];
                                   size_t i = 0;
                                   for (auto _ : state) state.SetIterationTime(times[i++ % times.size()]);
                                 })
        ->UseManualTime()
        ->Iterations(kRounds)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
