// Claude Code's status line: preview and apply of the relay that forwards plan usage (bodies in
// app/agents/status_line.cpp).
#include "app/agents/status_line.h"
#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"

void register_status_line_commands(Dispatcher& d) {
  d.register_command("status_line_preview", [](Command& c) { answer(c, status_line_preview(c.args.boolean("install"))); });
  d.register_command("status_line_apply", [](Command& c) {
    answer(c, status_line_apply(c.args.boolean("install"), c.args.text("fingerprint")));
  });
}
