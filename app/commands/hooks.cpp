// The hook installers' page commands: Claude Code's hooks status and accounts preview/apply, and
// the nine other agents' list, preview, apply and status. The bodies live in app/agents/.
#include "app/agents/accounts_apply.h"
#include "app/agents/agent_hooks.h"
#include "app/agents/hook_status.h"
#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"

// The commands that reply with ok directly have no error path here; the others go through answer.
void register_hook_commands(Dispatcher& d) {
  d.register_command("hooks_status", [](Command& c) { c.reply.ok(hooks_status_command()); });
  d.register_command("hooks_accounts_status", [](Command& c) { answer(c, hooks_accounts_status_command()); });
  d.register_command("hooks_accounts_preview", [](Command& c) {
    // The key "removerAntigos" must match the page's spelling exactly, here and in the apply
    // below.
    answer(c, hooks_accounts_preview(c.args.boolean("install"), c.args.boolean("removerAntigos")));
  });
  // Nothing is remembered here between preview and apply, so the page sends both flags again
  // together with the fingerprint, which is passed on unchanged.
  d.register_command("hooks_accounts_apply", [](Command& c) {
    answer(c, hooks_accounts_apply(c.args.boolean("install"), c.args.boolean("removerAntigos"),
                                   c.args.text("fingerprint")));
  });
  d.register_command("agent_hooks_status", [](Command& c) { c.reply.ok(agent_hooks_status_command()); });
  d.register_command("agent_hooks_list", [](Command& c) { c.reply.ok(agent_hooks_list_command()); });
  d.register_command("agent_hooks_preview", [](Command& c) {
    answer(c, agent_hooks_preview_command(c.args.text("agent"), c.args.boolean("install")));
  });
  // Same arguments as the preview plus the fingerprint; one command serves both values of install.
  d.register_command("agent_hooks_apply", [](Command& c) {
    answer(c, agent_hooks_apply_command(c.args.text("agent"), c.args.boolean("install"), c.args.text("fingerprint")));
  });
}
