// The settings pages' secret commands. Their bodies live with the secret store; the arguments
// reach them as the object the page sent.
#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/foundation/secrets.h"

void register_secret_commands(Dispatcher& d) {
  d.register_command("secret_present",
                     [](Command& c) { answer(c, secret_present(Json{{"key", c.args.text("key")}})); });
  d.register_command("secret_set", [](Command& c) {
    answer(c, secret_set(Json{{"key", c.args.text("key")}, {"value", c.args.text("value")}}));
  });
  d.register_command("secret_clear", [](Command& c) { answer(c, secret_clear(Json{{"key", c.args.text("key")}})); });
}
