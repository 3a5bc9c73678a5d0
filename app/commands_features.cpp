// Feature commands answered by the dispatcher's own code.
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/shell_commands.h"

namespace {

void open_gitea_url(Command& c) {
  const std::string& url = c.args.text("url");
  const auto& secret = shell_ports().api_secret;
  if (auto base = secret ? secret("gitea-url") : std::nullopt; base && url_within_base(*base, url))
    open_in_browser(url);
  c.reply.ok();
}

}  // namespace

void register_dispatcher_feature_commands(Dispatcher& d) { d.register_command("open_gitea_url", open_gitea_url); }
