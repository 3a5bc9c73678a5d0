// Dictation's page commands (bodies in app/flow/).
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/flow/os_windows.h"

void register_flow_commands(Dispatcher& d) {
  // Runs on the blocking-task pool: reading every window's process takes a display round trip each.
  d.register_command("flow_running_apps", [](Command& c) {
    Json apps = Json::array();
    for (const RunningApp& app : list_running_apps()) apps.push_back(running_app_json(app));
    answer(c, apps);
  });
}
