// The speech model commands of the settings page.
#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/speech/models.h"

void register_speech_commands(Dispatcher& d) {
  d.register_command("flow_models_download", [](Command& c) {
    start_speech_models_download();
    c.reply.ok();
  });
  d.register_command("flow_models_remove", [](Command& c) {
    remove_speech_models();
    c.reply.ok();
  });
}
