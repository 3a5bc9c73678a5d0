// The agent integration's page commands: the island's approvals, the weekly recap and the Codex
// plan usage. Their bodies live with the pipe server, the recap store and the Codex reader; the
// arguments arrive decoded.
#include "app/agents/codex_usage.h"
#include "app/agents/pending.h"
#include "app/agents/recap_image.h"
#include "app/agents/recap_store.h"
#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/shell/shell_commands.h"

void register_agent_commands(Dispatcher& d) {
  d.register_command("approval_ack", [](Command& c) { answer(c, approval_ack(c.args.text("requestId"))); });
  d.register_command("approval_decline", [](Command& c) { answer(c, approval_decline(c.args.text("requestId"))); });
  d.register_command("approval_decision", [](Command& c) {
    answer(c, approval_decision(c.args.text("requestId"), c.args.text("decision")));
  });
  d.register_command("approval_answer", [](Command& c) {
    answer(c, approval_answer(c.args.text("requestId"), c.args.value("answers")));
  });
  d.register_command("recap_history", [](Command& c) { answer(c, recap_history(c.args.i64("since"))); });
  d.register_command("recap_prefs", [](Command& c) { answer(c, recap_prefs()); });
  d.register_command("recap_set_enabled", [](Command& c) { answer(c, recap_set_enabled(c.args.boolean("enabled"))); });
  d.register_command("recap_set_hide_projects", [](Command& c) { answer(c, recap_set_hide_projects(c.args.boolean("hide"))); });
  d.register_command("recap_mark_shown", [](Command& c) { answer(c, recap_mark_shown(c.args.text("week"))); });
  d.register_command("recap_clear", [](Command& c) { answer(c, recap_clear()); });
  d.register_command("recap_save_png", [](Command& c) {
    answer(c, recap_save_png(c.args.text("data"), c.args.text("week")));
  });
  d.register_command("recap_reveal_saved", [](Command& c) { answer(c, recap_reveal_saved()); });
  // Runs on the blocking pool (the table says so): a reading can wait up to 15 s for the tool.
  d.register_command("codex_plan_usage", [](Command& c) { c.reply.ok(codex_plan_usage(app_paused())); });
}
