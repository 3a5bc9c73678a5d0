// The phone link's page commands (bodies in app/phone_link/). The guards, the argument reading and
// the main thread are the dispatcher's; each body finds the managed "link" (registered by the setup
// step) and answers the missing-state error without it.
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/foundation/log.h"
#include "app/foundation/settings_live.h"
#include "app/phone_link/phone_link.h"

namespace {

std::shared_ptr<PhoneLink> phone_link_state(Command& c) {
  auto link = c.dispatcher->states()->get<PhoneLink>("link");
  if (!link) c.reply.fail(state_not_managed("link", c.name));
  return link;
}

std::expected<Json, std::string> pairing_reply(const std::expected<PairingInfo, std::string>& info) {
  if (!info) return std::unexpected(info.error());
  return pairing_info_json(*info);
}

}  // namespace

void register_phone_commands(Dispatcher& d) {
  d.register_command("phone_link_status", [](Command& c) {
    auto link = phone_link_state(c);
    if (!link) return;
    c.reply.ok(phone_link_status_json(link_status(*link, settings_snapshot().phoneLink)));
  });

  d.register_command("phone_link_set_enabled", [](Command& c) {
    auto link = phone_link_state(c);
    if (!link) return;
    const bool enabled = c.args.boolean("enabled");
    if (enabled) {
      // A failed start changes no setting.
      if (auto started = start_phone_link(*link); !started) return c.reply.fail(started.error());
    } else {
      stop_phone_link(*link);
    }
    auto saved = change_own_settings([enabled](Settings& s) { s.phoneLink = enabled; });
    if (!saved) {
      // The switch stays as set for this session, but the page learns that it will not survive a
      // restart instead of being told all went well.
      app_log("could not save settings: " + saved.error());
      return c.reply.fail(saved.error());
    }
    c.reply.ok(phone_link_status_json(link_status(*link, enabled)));
  });

  d.register_command("phone_link_pairing", [](Command& c) {
    if (auto link = phone_link_state(c)) answer(c, pairing_reply(phone_link_pairing(*link)));
  });

  d.register_command("phone_link_new_pairing", [](Command& c) {
    if (auto link = phone_link_state(c)) answer(c, pairing_reply(phone_link_new_pairing(*link)));
  });
}
