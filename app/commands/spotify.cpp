// The Spotify page commands (bodies in app/integrations/). The table runs the first three on the
// blocking-task pool, so their bus and sound-server calls never hold up the windows.
#include "app/shell/command_args.h"
#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/integrations/spotify.h"
#include "app/integrations/spotify_control.h"
#include "app/shell/shell_commands.h"

void register_spotify_commands(Dispatcher& d) {
  d.register_command("spotify_refresh", [](Command& c) {
    auto state = refresh_spotify();
    c.reply.ok(state ? spotify_state_json(*state) : Json(nullptr));
  });
  d.register_command("spotify_control", [](Command& c) {
    // `value` arrives as any JSON: only a number or null (no value) is an answer.
    const Json& value = c.args.value("value");
    if (!value.is_null() && !value.is_number()) {
      c.reply.fail(invalid_args("value", c.name, invalid_type(value, "f64")));
      return;
    }
    const std::optional<double> number = value.is_null() ? std::nullopt : std::optional<double>(value.get<double>());
    c.reply.ok(apply_spotify_action(c.args.text("action"), number));
  });
  d.register_command("spotify_open", [](Command& c) {
    c.reply.ok(open_spotify([](std::string_view url) { open_in_browser(url); }));
  });
  d.register_command("spotify_installed", [](Command& c) { c.reply.ok(spotify_installed()); });
}
