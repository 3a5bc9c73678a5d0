// The real pill window for the window tests: `pill_window_probe FILE [dictate]`.
// The window is the program's own (pill_window_spec, the GTK window shell, the island's window
// host, create_pill and its keeper thread). By default a stand-in page draws one red box and reports
// it through pill_hot as the pill page does. FILE gets "hot" once the rectangles arrived, "shown" once
// the pill was placed (at the bottom of the monitor), and "pointer true" / "pointer false" for every "pill-pointer" the page got.
// With "dictate" the window shows the real pill page (ui/ of NUBIX_SOURCE_DIR, the build's made
// files of NUBIX_BINARY_DIR) and goes through one dictation as the dictation loop drives it: once
// the shown page reports its resting rectangles, listening until it reports the open capsule's
// rectangles, then thinking, then idle; FILE gets "dictated" at the end, "capsule" for every
// pill_hot that named the resting capsule from then on, and "hover true" / "hover false" for every
// pill_hover.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/flow/pill.h"
#include "app/shell/app_handle.h"
#include "app/shell/assets.h"
#include "app/flow/pill_keeper.h"
#include "app/foundation/events.h"
#include "app/foundation/json.h"
#include "app/shell/island_host.h"
#include "app/shell/setup_windows.h"
#include "platform/top_windows.h"
#include "platform/window_shell.h"

namespace {

constexpr char kPage[] = R"(<!doctype html>
<html><body style="margin:0;background:transparent">
<div style="position:absolute;left:160px;top:100px;width:200px;height:50px;background:#c33"></div>
<script>
const ipc = (cmd, args) => window.webkit.messageHandlers.ipc.postMessage({cmd, args});
window.__nubixEvent = (name, payload) => { if (name === "pill-pointer") ipc("probe_pointer", {inside: payload}); };
ipc("pill_hot", {rects: [[160, 100, 200, 50]]});
</script></body></html>)";

FILE* out = nullptr;
void report(const std::string& line) {
  std::fputs((line + "\n").c_str(), out);
  std::fflush(out);
}

// A file of the pages: ui/ first, then what the build made for them (the mascot's pictures).
std::optional<platform::ServedAsset> page_file(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return std::nullopt;
  for (const char* var : {"NUBIX_SOURCE_DIR", "NUBIX_BINARY_DIR"}) {
    const char* dir = std::getenv(var);
    if (!dir) continue;
    const std::filesystem::path file = std::filesystem::path(dir) / (var[6] == 'S' ? "ui" : "generated/ui") / std::string(path.substr(1));
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return platform::ServedAsset{bytes.str(), std::string(content_type_for(path)), {}};
  }
  return std::nullopt;
}

// The open capsule's hot rectangle is 200 px long; the resting one 96.
bool open_rects(const Json& rects) { return rects.is_array() && !rects.empty() && rects[0].is_array() && rects[0].size() == 4 && rects[0][2].get<double>() >= 200; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "dictate")) return 2;
  const bool dictate = argc == 3;
  out = std::fopen(argv[1], "a");
  if (!out) return 2;
  std::shared_ptr<PillControl> pill;
  platform::ShellOptions options;
  options.data_dir = std::filesystem::path(argv[1]).parent_path() / "webkit";
  options.assets = [dictate](std::string_view path) -> std::optional<platform::ServedAsset> {
    if (dictate) return page_file(path);
    if (path != "/pill.html") return std::nullopt;
    return platform::ServedAsset{kPage, "text/html", {}};
  };
  // The dictation's steps: -1 before the pill shows, 0 shown, 1 listening, 2 done.
  int step = -1;
  options.on_command = [&pill, &step, dictate](platform::CommandCall call, platform::ReplyFn reply) {
    const Json args = Json::parse(call.args_json, nullptr, false);
    if (call.command == "pill_hot" && pill && dictate) {
      const Json capsule = args.value("capsule", Json());
      const bool ok = pill_hot(*pill, args.value("rects", Json()), capsule);
      reply(platform::CommandReply::value("null"));
      if (!ok) return;
      if (step < 0) {
        step = 0;
        std::thread([pill] {
          update_pill(*pill, [](PillState& s) { s.enabled = true; });
          if (pill->placement()) report("shown");
        }).detach();
        return;
      }
      if (step == 0 && !open_rects(args.value("rects", Json())) && pill->placement()) {
        step = 1;
        std::thread([pill] { update_pill(*pill, [](PillState& s) { s.phase = "listening"; }); }).detach();
      } else if (step == 1 && open_rects(args.value("rects", Json()))) {
        step = 2;
        std::thread([pill] {
          update_pill(*pill, [](PillState& s) { s.phase = "thinking"; });
          update_pill(*pill, [](PillState& s) { s.phase = "idle"; });
          report("dictated");
        }).detach();
      } else if (step == 2 && capsule.is_array()) {
        report("capsule");
      }
      return;
    }
    if (call.command == "pill_hot" && pill) {
      pill->mark_page_heard();
      const bool ok = pill_hot(*pill, args.value("rects", Json()));
      reply(platform::CommandReply::value("null"));
      if (!ok) return;
      report("hot");
      // The pill shows as when dictation is switched on; window work waits for the main loop.
      std::thread([pill] {
        update_pill(*pill, [](PillState& s) { s.enabled = true; });
        if (pill->placement()) report("shown");
      }).detach();
      return;
    }
    if (call.command == "probe_pointer") report(std::string("pointer ") + (args.value("inside", false) ? "true" : "false"));
    if (call.command == "pill_hover" && dictate) report(std::string("hover ") + (args.value("inside", false) ? "true" : "false"));
    reply(platform::CommandReply::value("null"));
  };
  auto shell = platform::WindowShell::create(std::move(options));
  if (!shell) return 3;
  set_event_emitter(make_shell_emitter(**shell));
  if (!(*shell)->create_window(pill_window_spec())) return 4;
  (void)(*shell)->make_tool_window(kPillLabel);
  PillPorts ports;
  ports.host = make_island_host(**shell);
  if (auto xid = (*shell)->native_window(kPillLabel)) {
    ports.restack = [xid = *xid]() -> PillRestack {
      auto r = platform::keep_window_on_top(xid);
      if (!r) return {PillRestack::Kind::failed, r.error()};
      return {*r == platform::Restacked::put_back ? PillRestack::Kind::put_back : PillRestack::Kind::clear, {}};
    };
  }
  pill = create_pill(true, ports, FlowPrefs{});
  const int rc = (*shell)->run();
  stop_pill_keeper();
  set_event_emitter(nullptr);
  return rc;
}
