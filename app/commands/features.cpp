// Feature commands answered by the dispatcher's own code.
#include "app/bridge/connector.h"
#include "app/bridge/effortless.h"
#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/foundation/secrets.h"
#include "app/foundation/settings_live.h"
#include "app/shell/shell_commands.h"

namespace {

void open_gitea_url(Command& c) {
  const std::string& url = c.args.text("url");
  if (auto base = api_secret("gitea-url"); base && url_within_base(*base, url))
    open_in_browser(url);
  c.reply.ok();
}

void connector_status(Command& c) { c.reply.ok(connector_status_reply(connector_status_command(settings_snapshot()))); }

// Runs on the blocking-task pool (the table says so): VS Code may take minutes to install.
void connector_install(Command& c) {
  auto status = connector_install_command(settings_snapshot());
  if (!status) return c.reply.fail(status.error());
  c.reply.ok(connector_status_reply(*status));
}

void answer_states(Command& c, const std::expected<std::vector<EffortlessState>, std::string>& states) {
  if (!states) return c.reply.fail(states.error());
  c.reply.ok(effortless_states_json(*states));
}

// Both run on the blocking-task pool: an install runs the claude tool for minutes.
void effortless_status(Command& c) { answer_states(c, effortless_status_command()); }
void effortless_install(Command& c) {
  answer_states(c, effortless_install_command(c.args.texts("accounts"), settings_snapshot()));
}

}  // namespace

void register_dispatcher_feature_commands(Dispatcher& d) {
  d.register_command("open_gitea_url", open_gitea_url);
  d.register_command("connector_status", connector_status);
  d.register_command("connector_install", connector_install);
  d.register_command("effortless_status", effortless_status);
  d.register_command("effortless_install", effortless_install);
}
