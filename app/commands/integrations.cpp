// The service cards' page commands (fetchers in app/integrations/).
#include <boost/asio/post.hpp>

#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/foundation/runtime.h"
#include "app/foundation/secrets.h"
#include "app/integrations/github.h"
#include "app/integrations/pollers.h"
#include "app/shell/shell_commands.h"

void register_integration_commands(Dispatcher& d) {
  // The fetch blocks on the network, so it runs on the blocking pool; its result arrives as an
  // "integration" event, the reply only says it is over.
  d.register_command("refresh_integration", [](Command& c) {
    boost::asio::post(c.dispatcher->runtime().blocking(), [reply = c.reply, id = c.args.text("id")] {
      refresh_integration_now(id);
      reply.ok();
    });
  });
  d.register_command("github_refresh", [](Command& c) {
    wake_github_task(c.args.text("section"));
    c.reply.ok();
  });
  d.register_command("open_n8n", [](Command& c) {
    if (auto url = api_secret("n8n-url")) open_in_browser(*url);
    c.reply.ok();
  });
}
