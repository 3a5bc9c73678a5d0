// Page commands of the shell features that work on files and keys: dropped files, custom sounds,
// the switched-off updater and the global shortcuts.
#include "app/commands/commands.h"
#include "app/shell/custom_sounds.h"
#include "app/shell/dispatcher.h"
#include "app/shell/inbox.h"
#include "app/shell/shortcuts.h"
#include "app/shell/tray.h"
#include "app/shell/updater.h"

// Each body replies once: a failed call returns along with its error, so the ok below it is not
// reached.
void register_file_commands(Dispatcher& d) {
  d.register_command("ingest_file", [](Command& c) {
    auto r = ingest_file(c.args.text("path"));
    if (!r) return c.reply.fail(r.error());
    c.reply.ok(*r);
  });
  d.register_command("custom_sounds", [](Command& c) {
    // Started as an explicit array because a default Json is null: with no names to report the
    // page gets [] and can still loop over it.
    Json names = Json::array();
    for (auto& n : custom_sounds(c.args.texts("names"))) names.push_back(n);
    c.reply.ok(names);
  });
  d.register_command("custom_sound", [](Command& c) {
    auto bytes = custom_sound(c.args.text("name"));
    if (!bytes) return c.reply.fail(bytes.error());
    // The sound goes out as raw bytes instead of JSON; the range copy turns whatever container
    // came back into the byte vector the reply takes.
    c.reply.bytes(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
  });
  d.register_command("reveal_sounds_folder", [](Command& c) {
    reveal_sounds_folder();
    c.reply.ok();
  });
  d.register_command("reload_sounds", [](Command& c) {
    reload_sounds();
    c.reply.ok();
  });

  d.register_command("update_status", [](Command& c) { c.reply.ok(update_status()); });
  d.register_command("update_set_consent", [](Command& c) {
    auto saved = update_set_consent(c.args.boolean("allowed"));
    if (!saved) return c.reply.fail(saved.error());
    c.reply.ok();
  });
  d.register_command("update_check", [](Command& c) { c.reply.ok(update_check()); });
  d.register_command("update_shown", [](Command& c) {
    auto saved = update_shown(c.args.text("kind"));
    if (!saved) return c.reply.fail(saved.error());
    c.reply.ok();
  });
  // Commands without arguments or a result share one body. The list deduces a single pair type, so
  // a function added here must have the same signature as the others. The lambda copies fn, since
  // the loop variable is gone by the time a command runs.
  for (auto [name, fn] : {std::pair{"update_show", &update_show}, std::pair{"update_later", &update_later},
                          std::pair{"update_dismiss", &update_dismiss}, std::pair{"update_install", &update_install},
                          std::pair{"update_open_page", &update_open_page}}) {
    d.register_command(name, [fn](Command& c) {
      fn();
      c.reply.ok();
    });
  }

  d.register_command("tray_update_hint", [](Command& c) {
    tray_update_hint(c.args.boolean("on"));
    c.reply.ok();
  });

  d.register_command("shortcuts_status", [](Command& c) { c.reply.ok(shortcuts_status()); });
  d.register_command("shortcuts_suspend", [](Command& c) {
    shortcuts_suspend(c.args.boolean("suspended"));
    c.reply.ok();
  });
}
