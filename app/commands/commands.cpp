/*
 * Hands one dispatcher to each feature's registration function in turn; a feature's commands get
 * their bodies only through its line here, so a new feature must add one.
 */
#include "app/commands/commands.h"

void register_all_commands(Dispatcher& d) {
  register_shell_commands(d);
  register_dispatcher_feature_commands(d);
  register_secret_commands(d);
  register_agent_commands(d);
  register_file_commands(d);
  register_status_line_commands(d);
  register_hook_commands(d);
  register_speech_commands(d);
  register_flow_commands(d);
  register_desktop_commands(d);
  register_phone_commands(d);
  register_spotify_commands(d);
  register_integration_commands(d);
  register_voice_commands(d);
  register_notes_commands(d);
  register_bridge_commands(d);
  register_whatsapp_commands(d);
}
