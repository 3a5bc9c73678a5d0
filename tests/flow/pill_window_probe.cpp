// The real pill window with a stand-in page, for the click-through test: `pill_window_probe FILE`.
// The window is the program's own (pill_window_spec, the GTK window shell, the island's window
// host, create_pill and its keeper thread); the page draws one red box and reports it through
// pill_hot as the pill page does. FILE gets "hot" once the rectangles arrived, "shown" once
// the pill was placed (at the bottom of the monitor), and "pointer true" / "pointer false" for every "pill-pointer" the page got.
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/flow/pill.h"
#include "app/shell/app_handle.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  out = std::fopen(argv[1], "a");
  if (!out) return 2;
  std::shared_ptr<PillControl> pill;
  platform::ShellOptions options;
  options.data_dir = std::filesystem::path(argv[1]).parent_path() / "webkit";
  options.assets = [](std::string_view path) -> std::optional<platform::ServedAsset> {
    if (path != "/pill.html") return std::nullopt;
    return platform::ServedAsset{kPage, "text/html", {}};
  };
  options.on_command = [&pill](platform::CommandCall call, platform::ReplyFn reply) {
    const Json args = Json::parse(call.args_json, nullptr, false);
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
