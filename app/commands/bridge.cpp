// The bridge's page commands: its status and restart (the supervisor in app/bridge/), and the
// commands that are plain questions to the bridge. The table runs all but bridge_status on the
// blocking-task pool, so a slow bridge holds up only that thread.
#include <glib.h>

#include <boost/asio/post.hpp>

#include "app/agents/session_hosts.h"
#include "app/bridge/accounts.h"
#include "app/bridge/bridge_client.h"
#include "app/bridge/open_session.h"
#include "app/bridge/supervisor.h"
#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/foundation/log.h"
#include "app/foundation/runtime.h"
#include "app/foundation/shell_open.h"
#include "platform/top_windows.h"

namespace {

std::expected<Json, std::string> bridge_json(std::string_view path, unsigned deadline_secs) {
  auto body = ask_bridge("GET", path, deadline_secs);
  if (!body) return std::unexpected(body.error());
  try {
    return Json::parse(*body);
  } catch (const Json::parse_error& e) {
    return std::unexpected("the bridge's " + std::string(path) + " is not JSON: " + e.what());
  }
}

std::string unicode_lower(const std::string& text) {
  gchar* lowered = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = lowered ? lowered : text;
  g_free(lowered);
  return out;
}

// The desktop as open_session sees it: the session registry, the X11 windows, the bridge and VS Code.
OpenSessionPorts desktop_ports() {
  OpenSessionPorts ports;
  ports.session_hosts = [](const std::string& id) { return lookup_session_hosts(id); };
  ports.windows = [] {
    std::vector<TopWindow> out;
    for (auto& w : platform::list_top_windows()) out.push_back({w.handle, w.pid, std::move(w.title)});
    return out;
  };
  ports.bring_to_front = [](std::uint64_t handle) {
    return platform::bring_window_to_front(static_cast<platform::WindowHandle>(handle));
  };
  ports.lower = unicode_lower;
  ports.ask_bridge = [](std::string_view path) { return ask_bridge("POST", path, 8); };
  ports.open_folder_in_code = [](const std::optional<std::string>& path) {
    return open_folder_in_code(path && !path->empty() ? std::optional<std::filesystem::path>(*path) : std::nullopt);
  };
  return ports;
}

}  // namespace

void register_bridge_commands(Dispatcher& d) {
  d.register_command("bridge_status", [](Command& c) { c.reply.ok(bridge_status_json(bridge_status())); });
  d.register_command("bridge_restart", [](Command& c) {
    auto done = restart_bridge();
    if (!done) return c.reply.fail(done.error());
    c.reply.ok(nullptr);
  });
  d.register_command("iphones_read", [](Command& c) { answer(c, bridge_json("/local/parear", 2)); });
  d.register_command("work_summary", [](Command& c) { answer(c, bridge_json("/local/trabalho", 2)); });
  d.register_command("iphones_disconnect", [](Command& c) {
    const auto id = c.args.optional_text("id");
    std::string path = "/local/parear/desconectar-todos";
    if (id) {
      if (!is_phone_id(*id)) return c.reply.fail("not an iPhone id: " + debug_quoted(*id));
      path = "/local/parear/desconectar?id=" + *id;
    }
    auto done = ask_bridge("POST", path, 5);
    if (!done) return c.reply.fail(done.error());
    c.reply.ok(nullptr);
  });
  d.register_command("accounts_api", [](Command& c) {
    // A long poll holds its thread up to 40 s: the blocking pool, not the runtime's few io threads.
    boost::asio::post(c.dispatcher->runtime().blocking(),
                       [method = c.args.text("method"), path = c.args.text("path"), body = c.args.value("body"),
                        reply = c.reply] {
                         auto answer = accounts_api(method, path, body.is_null() ? std::nullopt : std::optional<Json>(body));
                         if (!answer) return reply.fail(answer.error());
                         reply.ok(*answer);
                       });
  });
  d.register_command("open_session", [](Command& c) {
    c.reply.ok(open_session(c.args.optional_text("sessionId"), c.args.optional_text("path"), desktop_ports()));
  });
}
