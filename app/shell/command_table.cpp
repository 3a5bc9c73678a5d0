/*
 * Keeps the page commands as compact text rows and turns them, on first use, into typed specs.
 * While the table is built, parse_params splits each row's parameter text and parse_type maps the
 * type words. Lookup by name goes through a sorted index beside the specs, so the specs themselves
 * stay in row order, which command_index relies on. For a row's window guard, guard_passes decides
 * by the window's label and guard_refusal supplies the error text.
 */
#include "app/shell/command_table.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// The views point at string literals. CommandSpec and ParamSpec keep views into the same text
// without copying it, so a row must not be built from a temporary string.
struct Row {
  std::string_view name;
  ThreadMode mode;
  WindowGuard guard;
  // Parameters in reading order: "@state" for a managed state, "key:type" for a page argument.
  std::string_view params;
};

// The mode decides which thread a slow body holds up: under M or MT it is the main thread, so a
// body that may wait belongs under AB.
constexpr auto M = ThreadMode::main;
constexpr auto MT = ThreadMode::main_starts_task;
constexpr auto A = ThreadMode::async;
constexpr auto AB = ThreadMode::async_blocking;
constexpr auto NONE = WindowGuard::none;
constexpr auto ISLAND = WindowGuard::island;
constexpr auto SETTINGS = WindowGuard::settings;
// PHONE_SETTINGS accepts the same window as SETTINGS, and PHONE_ISLAND the same as ISLAND; they
// differ only in the refusal text.
constexpr auto PHONE_SETTINGS = WindowGuard::only_settings_window;
constexpr auto PHONE_ISLAND = WindowGuard::only_island_window;
constexpr auto ISLAND_OR_SETTINGS = WindowGuard::island_or_settings;

// Row order is the order of command_specs() and the source of command_index, so inserting or
// moving a row shifts the indexes of others. Names should be unique, because a lookup reaches only
// the first row of a repeated name. Words in the last column are separated by spaces and keep
// their order: "@shared collapsed:bool" becomes the state "shared" followed by the boolean
// argument "collapsed".
constexpr Row kRows[] = {
    // Shell commands
    {"boot", M, NONE, "@shared"},
    {"fit_zoom", M, NONE, "dpr:number"},
    {"hub_shown", M, NONE, ""},
    {"reposition", M, NONE, "@shared"},
    {"land_island", M, NONE, ""},
    {"focus_window", M, NONE, "focused:bool"},
    {"set_collapsed", M, NONE, "@shared collapsed:bool"},
    {"set_island_rect", M, NONE, "@shared x:number y:number width:number height:number"},
    {"begin_island_drag", M, NONE, ""},
    {"set_system_languages", M, NONE, "languages:texts"},
    {"save_settings", M, NONE, "@shared settings:record"},
    {"list_monitors", M, NONE, ""},
    {"open_url", M, NONE, "url:text"},
    {"open_gitlab_url", AB, NONE, "url:text"},
    {"open_gitea", AB, NONE, ""},
    {"open_in_vscode", M, NONE, "path:text?"},
    {"open_file_in_vscode", M, NONE, "path:text"},
    {"quit_app", M, NONE, ""},
    {"log_line", M, NONE, "message:text"},
    {"open_settings_window", M, NONE, "page:text?"},
    {"start_page", M, NONE, ""},
    {"set_paused", M, NONE, "paused:bool"},
    // Feature commands answered by the dispatcher's own code
    {"hooks_accounts_status", M, NONE, "@shared"},
    {"hooks_accounts_preview", M, NONE, "install:bool removerAntigos:bool @shared"},
    {"agent_hooks_status", M, NONE, ""},
    {"connector_status", M, NONE, "@shared"},
    {"connector_install", AB, NONE, "@shared"},
    {"effortless_status", AB, NONE, ""},
    {"effortless_install", AB, NONE, "@shared accounts:texts"},
    {"open_claude_desktop", M, NONE, ""},
    {"open_gitea_url", AB, NONE, "url:text"},
    // Secret store. Every call may wait on the keyring (its unlock prompt has no time limit), so
    // these, and every command that reads a secret or asks the sound server, run on the
    // blocking-task pool and answer when they are done.
    {"secret_present", AB, NONE, "key:text"},
    {"secret_set", AB, NONE, "key:text value:text"},
    {"secret_clear", AB, NONE, "key:text"},
    // Global shortcuts
    {"shortcuts_status", M, NONE, ""},
    {"shortcuts_suspend", M, NONE, "suspended:bool"},
    // Dropped-file intake
    {"ingest_file", M, NONE, "path:text"},
    // Custom sounds
    {"custom_sounds", M, NONE, "names:texts"},
    {"custom_sound", M, NONE, "name:text"},
    {"reveal_sounds_folder", M, NONE, ""},
    {"reload_sounds", M, NONE, ""},
    // Updater surface
    {"update_status", M, NONE, ""},
    {"update_set_consent", MT, NONE, "allowed:bool"},
    {"update_check", A, NONE, ""},
    {"update_shown", M, NONE, "kind:text"},
    {"update_show", M, NONE, ""},
    {"update_later", M, NONE, ""},
    {"tray_update_hint", M, NONE, "on:bool"},
    {"update_dismiss", M, NONE, ""},
    {"update_install", M, NONE, ""},
    {"update_open_page", M, NONE, ""},
    // Agent integration
    {"hooks_status", M, NONE, ""},
    {"hooks_accounts_apply", M, NONE, "install:bool removerAntigos:bool fingerprint:text"},
    {"agent_hooks_list", M, NONE, ""},
    {"agent_hooks_preview", M, NONE, "agent:text install:bool"},
    {"agent_hooks_apply", M, NONE, "agent:text install:bool fingerprint:text"},
    {"status_line_preview", M, NONE, "install:bool"},
    {"status_line_apply", M, NONE, "install:bool fingerprint:text"},
    {"codex_plan_usage", AB, NONE, ""},
    {"approval_decision", M, NONE, "requestId:text decision:text"},
    {"approval_answer", M, NONE, "requestId:text answers:json"},
    {"approval_ack", M, NONE, "requestId:text"},
    {"approval_decline", M, NONE, "requestId:text"},
    {"recap_history", M, NONE, "since:i64"},
    {"recap_prefs", M, NONE, ""},
    {"recap_set_enabled", M, NONE, "enabled:bool"},
    {"recap_set_hide_projects", M, NONE, "hide:bool"},
    {"recap_mark_shown", M, NONE, "week:text"},
    {"recap_clear", M, NONE, ""},
    {"recap_save_png", M, NONE, "data:text week:text"},
    {"recap_reveal_saved", M, NONE, ""},
    // Island and desktop pet
    {"desktop_mochi_info", M, NONE, ""},
    {"desktop_mochi_pick_up", A, NONE, "x:number y:number"},
    {"desktop_mochi_carry", A, NONE, "x:number y:number"},
    {"desktop_mochi_carry_end", A, NONE, "x:number y:number"},
    {"desktop_mochi_drag_begin", A, NONE, ""},
    {"desktop_mochi_drag_move", A, NONE, "x:number y:number"},
    {"desktop_mochi_drag_end", A, NONE, "x:number y:number"},
    {"desktop_mochi_fly_out", A, NONE, "anywhere:bool?"},
    {"desktop_mochi_fly_home", A, NONE, "forget:bool"},
    {"desktop_mochi_set_asleep", M, NONE, "asleep:bool"},
    // Speech recognition and dictation
    {"flow_status", AB, NONE, ""},
    {"flow_set_prefs", M, NONE, "prefs:record"},
    {"flow_pause_keys", M, NONE, "seconds:u64"},
    {"flow_history", M, NONE, ""},
    {"flow_delete", M, NONE, "id:text"},
    {"flow_clear", M, NONE, "everything:bool"},
    {"flow_stats", M, NONE, ""},
    {"flow_words", M, NONE, ""},
    {"flow_set_words", M, NONE, "words:record"},
    {"flow_snippets", M, NONE, ""},
    {"flow_set_snippets", M, NONE, "snippets:records"},
    {"flow_styles", M, NONE, ""},
    {"flow_set_styles", M, NONE, "styles:records"},
    {"flow_running_apps", AB, NONE, ""},
    {"flow_copy", M, NONE, "text:text"},
    {"flow_paste_again", M, NONE, ""},
    {"flow_models_download", MT, NONE, ""},
    {"flow_models_remove", M, NONE, ""},
    {"pill_state", M, NONE, ""},
    {"pill_hot", M, NONE, "rects:json capsule:json?"},
    {"pill_hover", M, NONE, "inside:bool"},
    {"pill_action", M, NONE, "action:text id:json?"},
    // Meeting notes
    {"notes_state", M, NONE, ""},
    {"notes_start", AB, NONE, ""},
    {"notes_stop", M, NONE, ""},
    {"notes_rename", M, NONE, "id:text title:text"},
    {"notes_rename_speaker", M, NONE, "id:text speaker:text name:text"},
    {"notes_toggle_todo", M, NONE, "id:text todo:text"},
    {"notes_delete", M, NONE, "id:text"},
    {"notes_summarize", M, NONE, "id:text"},
    {"notes_retry", M, NONE, "id:text"},
    {"notes_markdown", M, NONE, "id:text"},
    {"notes_export", M, NONE, "id:text"},
    // Voice assistant and chat
    {"chat_send", A, NONE, "query:text context:record?"},
    {"chat_models", A, NONE, "provider:text"},
    {"local_connect", A, NONE, "provider:text url:text"},
    {"local_set_key", AB, NONE, "url:text key:text"},
    {"chat_reset", M, NONE, ""},
    {"voice_done", M, NONE, "id:u64 text:text?"},
    {"voice_say_native", AB, NONE, "text:text lang:text?"},
    // Phone link. The switch, the pairing and the relay's commands ask the credential store.
    {"phone_link_status", M, NONE, ""},
    {"phone_link_set_enabled", AB, PHONE_SETTINGS, "enabled:bool"},
    {"phone_link_pairing", AB, PHONE_SETTINGS, ""},
    {"phone_link_new_pairing", AB, PHONE_SETTINGS, ""},
    {"phone_link_publish", M, PHONE_ISLAND, "sessions:records approval:record?"},
    {"phone_link_publish_question", M, PHONE_ISLAND, "question:record?"},
    {"phone_link_publish_prefs", M, PHONE_ISLAND, "outfit:text"},
    {"phone_answers_status", M, NONE, ""},
    {"phone_answers_set_enabled", M, PHONE_SETTINGS, "enabled:bool"},
    {"phone_diffs_status", M, NONE, ""},
    {"phone_diffs_set_enabled", M, PHONE_SETTINGS, "enabled:bool"},
    {"phone_link_send_diff", M, PHONE_ISLAND, "conn:u64 diff:record"},
    {"phone_usage_status", M, NONE, ""},
    {"phone_usage_set_enabled", M, PHONE_SETTINGS, "enabled:bool"},
    {"phone_recap_status", M, NONE, ""},
    {"phone_recap_set_enabled", M, PHONE_SETTINGS, "enabled:bool"},
    {"phone_relay_status", AB, NONE, ""},
    {"phone_relay_set", AB, PHONE_SETTINGS, "enabled:bool url:text"},
    {"phone_relay_set_access", AB, PHONE_SETTINGS, "access:text"},
    {"phone_link_publish_usage", M, PHONE_ISLAND, "usage:record"},
    {"phone_link_publish_recap", M, PHONE_ISLAND, "recap:record"},
    {"phone_services_status", M, NONE, ""},
    {"phone_services_set", M, PHONE_SETTINGS, "services:texts"},
    {"phone_link_publish_services", M, PHONE_ISLAND, "services:records"},
    {"phone_details_status", M, NONE, ""},
    {"phone_details_set_enabled", M, PHONE_SETTINGS, "enabled:bool"},
    {"phone_chat_status", M, NONE, ""},
    {"phone_chat_set_enabled", M, PHONE_SETTINGS, "enabled:bool"},
    {"phone_chat_set_models", M, PHONE_SETTINGS, "models:texts"},
    // WhatsApp
    {"whatsapp_island", M, ISLAND, ""},
    {"whatsapp_open", MT, ISLAND, "chat:text"},
    {"whatsapp_close", M, ISLAND, "chat:text"},
    {"whatsapp_send", A, ISLAND, "chat:text text:text"},
    {"whatsapp_ignore", M, ISLAND_OR_SETTINGS, "chat:text"},
    {"whatsapp_unignore", M, SETTINGS, "chat:text"},
    {"whatsapp_settings", M, SETTINGS, ""},
    // Switching the link on reads its keys from the credential store.
    {"whatsapp_set_options", AB, SETTINGS, "enabled:bool muteGroups:bool markReadOnOpen:bool"},
    {"whatsapp_save_gateway", AB, SETTINGS,
     "gateway:text url:text credential:text? port:u16 autoStart:bool gowaPath:text"},
    {"whatsapp_test", A, SETTINGS, ""},
    {"whatsapp_install", MT, SETTINGS, ""},
    // Integrations and Spotify
    {"refresh_integration", A, NONE, "id:text"},
    {"github_refresh", M, NONE, "section:text"},
    {"open_n8n", AB, NONE, ""},
    {"spotify_refresh", AB, NONE, ""},
    {"spotify_control", AB, NONE, "action:text value:json?"},
    {"spotify_open", AB, NONE, ""},
    {"spotify_installed", M, NONE, ""},
    // Bridge process and editor connector
    {"open_session", AB, NONE, "sessionId:text? path:text?"},
    {"bridge_status", M, NONE, ""},
    {"bridge_restart", AB, NONE, ""},
    {"iphones_read", AB, NONE, ""},
    {"iphones_disconnect", AB, NONE, "id:text?"},
    {"work_summary", AB, NONE, ""},
    {"accounts_api", A, NONE, "method:text path:text body:json?"},
};

// Compares the whole word, question mark included, so an optional type is an entry of its own:
// "text?" is known, while "u16?" would throw. All rows are parsed when the table is built, so one
// bad type word makes the first use of the table fail, whichever command was asked for.
ArgType parse_type(std::string_view t) {
  static constexpr std::pair<std::string_view, ArgType> kTypes[] = {
      {"text", ArgType::text},       {"text?", ArgType::optional_text},
      {"bool", ArgType::boolean},    {"bool?", ArgType::optional_boolean},
      {"number", ArgType::number},   {"u16", ArgType::u16},
      {"u64", ArgType::u64},         {"i64", ArgType::i64},
      {"texts", ArgType::texts},     {"json", ArgType::json},
      {"json?", ArgType::optional_json}, {"record", ArgType::record},
      {"record?", ArgType::optional_record}, {"records", ArgType::record_list},
  };
  for (const auto& [name, type] : kTypes)
    if (name == t) return type;
  throw std::logic_error("command table: unknown argument type " + std::string(t));
}

// Takes one word off the front per pass. With "@shared x:number" the first pass takes "@shared"
// and leaves "x:number"; the second finds no space, takes all 8 characters and leaves nothing,
// which ends the loop.
std::vector<ParamSpec> parse_params(std::string_view text) {
  std::vector<ParamSpec> out;
  while (!text.empty()) {
    // Without a space find returns npos, and min turns that into the length of the rest, so the
    // last word needs no space after it.
    const size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    // Drops the word and the space behind it. After the last word end + 1 lies past the end, and
    // remove_prefix must not be given more than the size.
    text.remove_prefix(std::min(end + 1, text.size()));
    // Leading or doubled spaces give empty words, on which front() below must not be called.
    if (word.empty()) continue;
    if (word.front() == '@') {
      // The "@" is cut off the name. The type keeps its default, json, and has no meaning for a
      // state.
      out.push_back({word.substr(1), true});
      continue;
    }
    // "port:u16" splits into the key "port" and the type "u16". Without a colon, npos + 1 wraps to
    // 0 and the whole word is read as the type too, so a bare "dpr" throws as an unknown type.
    const size_t colon = word.find(':');
    out.push_back({word.substr(0, colon), false, parse_type(word.substr(colon + 1))});
  }
  return out;
}

// specs holds the commands in row order, and sorted pairs each name with its index in specs.
// Neither changes after construction, so pointers and spans into specs stay good for as long as
// the static table lives.
struct Table {
  std::vector<CommandSpec> specs;
  std::vector<std::pair<std::string_view, size_t>> sorted;
  Table() {
    specs.reserve(std::size(kRows));
    for (const Row& row : kRows) specs.push_back({row.name, row.mode, row.guard, parse_params(row.params)});
    for (size_t i = 0; i < specs.size(); ++i) sorted.emplace_back(specs[i].name, i);
    // Pairs compare by name first and by index second. That gives find_command the name order its
    // binary search needs, and puts the earlier row first should a name occur twice.
    std::sort(sorted.begin(), sorted.end());
  }
};

// Built by the first call; other threads calling at that moment wait for it to finish. If a row
// does not parse, the exception reaches the caller and the next call tries to build again.
const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

std::span<const CommandSpec> command_specs() { return table().specs; }

const CommandSpec* find_command(std::string_view name) {
  const auto& sorted = table().sorted;
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                                   [](const auto& entry, std::string_view n) { return entry.first < n; });
  // lower_bound stops at the first name not less than the one asked for, so "boo" lands on "boot"
  // and only the comparison turns it away. The end test has to come first, since end must not be
  // read.
  if (it == sorted.end() || it->first != name) return nullptr;
  return &table().specs[it->second];
}

// Works by address, so spec must be the table's own element, as find_command returns it or
// command_specs() shows it; a copy has no valid index. "fit_zoom", the second row, gives 1.
size_t command_index(const CommandSpec& spec) { return static_cast<size_t>(&spec - table().specs.data()); }

// Depends on the guard alone and does not decide anything: the text comes back even for a window
// that guard_passes would accept.
std::string_view guard_refusal(WindowGuard guard) {
  switch (guard) {
    case WindowGuard::none: return "";
    case WindowGuard::island:
    case WindowGuard::settings:
    case WindowGuard::island_or_settings: return "not from this window";
    case WindowGuard::only_settings_window: return "only the settings window may change what the phone can use";
    case WindowGuard::only_island_window: return "only the island may publish to the phone";
  }
  return "";
}

// Labels are compared exactly, case included, so "Settings" fails a guard that wants "settings".
bool guard_passes(WindowGuard guard, std::string_view label) {
  switch (guard) {
    case WindowGuard::none: return true;
    case WindowGuard::island:
    case WindowGuard::only_island_window: return label == "island";
    case WindowGuard::settings:
    case WindowGuard::only_settings_window: return label == "settings";
    case WindowGuard::island_or_settings: return label == "island" || label == "settings";
  }
  // Reached only by a value without a case above. It refuses, so a guard added to the enum but not
  // here shuts windows out instead of letting them in.
  return false;
}
