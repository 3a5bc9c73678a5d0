// Feature commands answered by the dispatcher's own code.
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/foundation/secrets.h"
#include "app/shell_commands.h"

namespace {

void open_gitea_url(Command& c) {
  const std::string& url = c.args.text("url");
  // The address opens only when a base address is configured and url_within_base accepts it;
  // otherwise nothing opens and the page still gets a plain success.
  if (auto base = api_secret("gitea-url"); base && url_within_base(*base, url))
    open_in_browser(url);
  c.reply.ok();
}

}  // namespace

void register_dispatcher_feature_commands(Dispatcher& d) { d.register_command("open_gitea_url", open_gitea_url); }
