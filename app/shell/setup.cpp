/*
 * Runs start-up as one fixed sequence over the steps object, keeping no state beyond the window
 * results it passes on. The phone link and flow state are created before the later steps that look
 * them up.
 */
#include "app/shell/setup.h"

std::expected<void, std::string> setup_app(SetupSteps& steps, const Settings& startup) {
  steps.create_phone_link();
  if (auto tray = steps.build_tray(); !tray) return tray;
  steps.create_settings_window();

  const bool pet = steps.create_pet_window();
  steps.log(std::string("desktop Nubix: ") + (pet ? "poll" : "off"));
  steps.create_desktop_pet(pet);

  steps.load_flow_state();
  // The pill copies its preferences from the flow state, so that is loaded first; otherwise it
  // would get default ones.
  steps.create_pill(steps.create_pill_window());
  steps.watch_flow_keys();
  steps.install_secret_follow_ups();
  steps.start_voice_listener();
  steps.load_meeting_notes();

  steps.place_island(startup);
  steps.start_island_thread();
  steps.log("--- Nubix " NUBIX_VERSION " started ---");

  steps.install_hook_program();
  steps.install_node_runtime();
  steps.migrate_old_installs(startup);
  steps.check_phone_waiter(startup);
  steps.start_new_accounts_watcher(startup.hooksInstalled);
  steps.start_hook_pipe();
  steps.start_bridge_watcher(startup);
  steps.start_connector(startup);
  steps.start_phone_link();
  steps.start_integration_pollers();
  steps.sync_spotify_watcher(startup);
  steps.start_whatsapp(startup);

  steps.register_shortcuts(startup);
  steps.remove_update_leftovers();
  steps.log("update: off in this fork (upstream releases would replace it)");
  if (startup.autostart) steps.refresh_login_entry();

  const bool open_at_launch = steps.open_at_launch();
  // A login start with open-at-launch on falls through to the next test, so a pending start page
  // still shows the hub.
  if (open_at_launch && !steps.started_at_login()) {
    steps.show_hub();
  } else if (steps.take_start_page()) {
    // The hub asks for its page itself (start_page); it is only shown here.
    steps.show_hub();
  }
  return {};
}
