// Dictation's page commands (bodies in app/flow/). Readers copy under FlowState's main lock;
// writers replace a whole list and write its file under the same lock. A file that could not be
// written is answered as an error, although the change stays in force in memory.
#include <algorithm>
#include <thread>

#include "app/shell/command_args.h"
#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/shell/entry.h"
#include "app/flow/os_windows.h"
#include "app/flow/paste.h"
#include "app/flow/pill.h"
#include "app/flow/prefs_apply.h"
#include "app/flow/status.h"
#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/speech/models.h"
#include "platform/shell.h"

namespace {

using Saved = std::expected<void, std::string>;

// The managed "flow" state; without it the call is answered with the dispatcher's state error.
std::shared_ptr<FlowState> flow_state(Command& c) {
  // A null return means the error has already been answered, so callers just return; a second
  // reply from them would answer the same command twice.
  auto flow = c.dispatcher->states()->get<FlowState>("flow");
  if (!flow) c.reply.fail(state_not_managed("flow", c.name));
  return flow;
}

// The name is the file as the page should read it, so a failed write gives, for example, "could
// not save words.json: " followed by the reason.
void answer_saved(Command& c, std::string_view name, const Saved& saved) {
  if (!saved) return c.reply.fail("could not save " + std::string(name) + ": " + saved.error());
  c.reply.ok();
}

// A list argument read by its record reader; false (and the argument error answered) when refused.
template <typename T>
bool read_list(Command& c, std::string_view key, std::expected<T, std::string> (*read)(const Json&), T& out) {
  // On refusal out keeps its old value, and the caller must not reply again.
  auto value = read(c.args.value(key));
  if (!value) {
    c.reply.fail(invalid_args(key, c.name, value.error()));
    return false;
  }
  out = std::move(*value);
  return true;
}

// The three list pairs: a reader answering the copy, a writer replacing the field and its file.
template <typename T>
void register_list(Dispatcher& d, std::string_view read_name, std::string_view write_name, std::string_view key,
                   std::string_view file, T FlowData::*field, Json (*to_json)(const T&),
                   std::expected<T, std::string> (*from_json)(const Json&),
                   Saved (*save)(const std::filesystem::path&, const T&)) {
  // The field pointer picks which list of FlowData this pair serves. The copy is made under the
  // lock and turned into JSON after it is released, so a long list does not hold up the writers.
  d.register_command(read_name, [field, to_json](Command& c) {
    auto flow = flow_state(c);
    if (!flow) return;
    T copy;
    {
      std::lock_guard lock(flow->mutex);
      copy = flow->data.*field;
    }
    c.reply.ok(to_json(copy));
  });
  // key and file are captured as string views, which do not own their text: callers must pass
  // literals or other strings that outlive the dispatcher's commands.
  d.register_command(write_name, [key, file, field, from_json, save](Command& c) {
    T value;
    // The whole argument is read before the state is touched, so a malformed list leaves both the
    // memory and the file as they were.
    if (!read_list(c, key, from_json, value)) return;
    auto flow = flow_state(c);
    if (!flow) return;
    Saved saved;
    {
      std::lock_guard lock(flow->mutex);
      flow->data.*field = std::move(value);
      // Saves from the field, as value has been moved from. Writing under the lock keeps two
      // writers in the same order in memory and on disk; otherwise the older list could end up in
      // the file.
      saved = save(flow->data.folder, flow->data.*field);
    }
    answer_saved(c, file, saved);
  });
}

void register_status_commands(Dispatcher& d) {
  d.register_command("flow_status", [](Command& c) {
    auto flow = flow_state(c);
    if (!flow) return;
    FlowPrefs prefs;
    {
      std::lock_guard lock(flow->mutex);
      prefs = flow->data.prefs;
    }
    // Everything from here on is gathered without the lock, so listing models and microphones does
    // not block dictation's other users of the state.
    FlowStatusParts parts;
    parts.models = speech_models_status();
    // The page learns only whether a key is stored, not the key itself.
    parts.has_claude_key = api_secret("anthropic-api-key").has_value();
    parts.mics = list_microphones();
    parts.autostarted = started_at_login();
    parts.user_name = first_name(platform::user_display_name());
    c.reply.ok(flow_status_json(prefs, parts));
  });
  d.register_command("flow_set_prefs", [](Command& c) {
    auto prefs = flow_prefs_from_json(c.args.value("prefs"));
    if (!prefs) return c.reply.fail(invalid_args("prefs", "flow_set_prefs", prefs.error()));
    auto flow = flow_state(c);
    if (!flow) return;
    // Called with the lock free and the shared state handed over; unlike the list writers, this
    // command leaves both the change and its saving to apply_flow_prefs.
    auto saved = apply_flow_prefs(flow, *prefs, now_millis());
    if (!saved) return c.reply.fail(saved.error());
    c.reply.ok();
  });
  d.register_command("flow_pause_keys", [](Command& c) {
    // The state is only checked for being there; the pause itself does not go through it. The
    // steady clock keeps its length right when the system time is changed.
    if (!flow_state(c)) return;
    pause_flow_keys(c.args.u64("seconds"), std::chrono::steady_clock::now());
    c.reply.ok();
  });
}

void register_history_commands(Dispatcher& d) {
  d.register_command("flow_history", [](Command& c) {
    auto flow = flow_state(c);
    if (!flow) return;
    std::vector<Entry> history;
    {
      std::lock_guard lock(flow->mutex);
      history = flow->data.history;
    }
    c.reply.ok(history_json(history));
  });
  d.register_command("flow_delete", [](Command& c) {
    const std::string& id = c.args.text("id");
    auto flow = flow_state(c);
    if (!flow) return;
    Saved saved;
    {
      std::lock_guard lock(flow->mutex);
      // An unknown id removes nothing, yet the file is still written and the answer is ok, so
      // deleting the same entry twice does no harm. The statistics are not reduced.
      std::erase_if(flow->data.history, [&](const Entry& e) { return e.id == id; });
      saved = save_history(flow->data.folder, flow->data.history);
    }
    answer_saved(c, "history.json", saved);
  });
  d.register_command("flow_clear", [](Command& c) {
    const bool everything = c.args.boolean("everything");
    auto flow = flow_state(c);
    if (!flow) return;
    // A default Saved counts as success, so when everything is false the untouched stats_saved
    // answers ok at the end.
    Saved history_saved, stats_saved;
    {
      std::lock_guard lock(flow->mutex);
      flow->data.history.clear();
      // The last text is forgotten with the history, even when the statistics are kept.
      flow->data.last_text.reset();
      history_saved = save_history(flow->data.folder, flow->data.history);
      if (everything) {
        flow->data.stats = Stats{};
        stats_saved = save_stats(flow->data.folder, flow->data.stats);
      }
    }
    // Only one error can be answered, and history comes first: if both writes fail, the page hears
    // about history.json alone.
    if (!history_saved) return answer_saved(c, "history.json", history_saved);
    answer_saved(c, "stats.json", stats_saved);
  });
  d.register_command("flow_stats", [](Command& c) {
    auto flow = flow_state(c);
    if (!flow) return;
    Json view;
    {
      std::lock_guard lock(flow->mutex);
      // The view is built under the lock because it reads the live statistics, with today's local
      // date as its reference day.
      view = stats_view_json(flow->data.stats, local_date(now_millis()));
    }
    c.reply.ok(view);
  });
  d.register_command("flow_copy", [](Command& c) {
    // Held until the text is set, so this copy cannot fall in the middle of another clipboard
    // operation that takes the same lock. A failure is answered as false, not as an error.
    std::lock_guard lock(clipboard_lock());
    c.reply.ok(set_clipboard_text(c.args.text("text")).has_value());
  });
  d.register_command("flow_paste_again", [](Command& c) {
    auto flow = flow_state(c);
    if (!flow) return;
    try {
      // The thread owns a share of the state, so it stays alive after this command returns. The
      // reply does not wait for the paste and says nothing about its outcome.
      std::thread([flow] { paste_again(*flow); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: nothing is pasted, and the page was promised only an answer.
    }
    c.reply.ok();
  });
}

}  // namespace

void register_flow_commands(Dispatcher& d) {
  register_status_commands(d);
  register_history_commands(d);
  register_list<Words>(d, "flow_words", "flow_set_words", "words", "words.json", &FlowData::words, words_json,
                       words_from_json, save_words);
  register_list<std::vector<Snippet>>(d, "flow_snippets", "flow_set_snippets", "snippets", "snippets.json",
                                      &FlowData::snippets, snippets_json, snippets_from_json, save_snippets);
  register_list<std::vector<AppStyle>>(d, "flow_styles", "flow_set_styles", "styles", "styles.json",
                                       &FlowData::styles, styles_json, styles_from_json, save_styles);

  // Runs on the blocking-task pool: reading every window's process takes a display round trip each.
  d.register_command("flow_running_apps", [](Command& c) {
    Json apps = Json::array();
    for (const RunningApp& app : list_running_apps()) apps.push_back(running_app_json(app));
    answer(c, apps);
  });

  // The pill page's four commands; before the pill exists they change nothing and answer null.
  d.register_command("pill_state", [](Command& c) {
    auto pill = pill_control();
    c.reply.ok(pill ? pill_state_json(pill->snapshot()) : Json(nullptr));
  });
  d.register_command("pill_hot", [](Command& c) {
    const Json& rects = c.args.value("rects");
    const Json& capsule = c.args.value("capsule");
    auto pill = pill_control();
    if (!pill) return c.reply.ok();
    // A capsule is either null or exactly four numbers: [0, 0, 120] is refused for its size, [0,
    // 0, 120, "30"] for its last member. Without a pill the command has already answered, so
    // neither argument is checked.
    const bool four = capsule.is_array() && capsule.size() == 4 &&
                      std::all_of(capsule.begin(), capsule.end(), [](const Json& n) { return n.is_number(); });
    if (!capsule.is_null() && !four)
      return c.reply.fail(invalid_args("capsule", "pill_hot", invalid_type(capsule, "4 numbers")));
    // The capsule has passed its check above, so a refusal here is put down to rects.
    if (!pill_hot(*pill, rects, capsule))
      return c.reply.fail(invalid_args("rects", "pill_hot", invalid_type(rects, "a sequence of 4 numbers")));
    c.reply.ok();
  });
  d.register_command("pill_hover", [](Command& c) {
    if (auto pill = pill_control()) pill->hovered = c.args.boolean("inside");
    c.reply.ok();
  });
  d.register_command("pill_action", [](Command& c) {
    const Json& id = c.args.value("id");
    // Checked before the pill is looked up, so a bad id is an error even without one. Null means
    // no id; 7 passes, while -1 and 1.5 are refused because they are not unsigned integers.
    if (!id.is_null() && !id.is_number_unsigned())
      return c.reply.fail(invalid_args("id", "pill_action", invalid_type(id, "u64")));
    if (auto pill = pill_control())
      pill_action(*pill, c.args.text("action"), id.is_null() ? std::nullopt : std::optional(id.get<uint64_t>()));
    c.reply.ok();
  });
}
