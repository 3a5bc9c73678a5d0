// Dictation's page commands (bodies in app/flow/).
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/command_args.h"
#include "app/flow/os_windows.h"
#include "app/flow/pill.h"

void register_flow_commands(Dispatcher& d) {
  // Runs on the blocking-task pool: reading every window's process takes a display round trip each.
  d.register_command("flow_running_apps", [](Command& c) {
    Json apps = Json::array();
    for (const RunningApp& app : list_running_apps()) apps.push_back(running_app_json(app));
    answer(c, apps);
  });

  // The pill page's four commands; before the pill exists they change nothing and answer null.
  d.register_command("pill_state", [](Command& c) {
    auto pill = pill_control();
    c.reply.ok(pill ? pill_state_json(pill->snapshot()) : Json(nullptr));
  });
  d.register_command("pill_hot", [](Command& c) {
    const Json& rects = c.args.value("rects");
    auto pill = pill_control();
    if (!pill) return c.reply.ok();
    if (!pill_hot(*pill, rects))
      return c.reply.fail(invalid_args("rects", "pill_hot", invalid_type(rects, "a sequence of 4 numbers")));
    c.reply.ok();
  });
  d.register_command("pill_hover", [](Command& c) {
    if (auto pill = pill_control()) pill->hovered = c.args.boolean("inside");
    c.reply.ok();
  });
  d.register_command("pill_action", [](Command& c) {
    const Json& id = c.args.value("id");
    if (!id.is_null() && !id.is_number_unsigned())
      return c.reply.fail(invalid_args("id", "pill_action", invalid_type(id, "u64")));
    if (auto pill = pill_control())
      pill_action(*pill, c.args.text("action"), id.is_null() ? std::nullopt : std::optional(id.get<uint64_t>()));
    c.reply.ok();
  });
}
