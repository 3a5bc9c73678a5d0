/*
 * Holds the page command table and the dispatcher to a protocol written out by hand below. Each
 * test builds its own harness, registers bodies for the commands it needs, sends calls under a
 * window label and looks at the reply. A call passes through name lookup, then states and
 * arguments, then the window guard, and then the body on the thread its table entry asks for; the
 * tests pin that order through the error that wins when two things are wrong. Answers from other
 * threads reach the test only while the harness runs its main loop, so a test must run it before
 * it looks for them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "tests/shell/dispatch_harness.h"

namespace {

// The page command protocol as the pages know it: name, thread rule, accepted window, arguments.
struct Expected {
  // The fields are short text, not the program's enums, so the expectations stay independent of
  // the table under test. The table test maps the words to enum values, and a word missing from
  // its maps makes at() throw.
  const char* name;
  const char* runs_on;  // main, main_task, async, blocking
  const char* guard;    // "", island, settings, only_settings_window, only_island_window, island_or_settings
  const char* args;     // "key:type ..." in reading order
};

// Entries are looked up by name, so their order is free, but the order of arguments inside an
// entry is compared. A new command needs a row here and new totals in the table test, and also in
// the guard test if it has a guard.
const Expected kProtocol[] = {
    {"boot", "main", "", ""},
    {"fit_zoom", "main", "", "dpr:number"},
    {"hub_shown", "main", "", ""},
    {"reposition", "main", "", ""},
    {"land_island", "main", "", ""},
    {"focus_window", "main", "", "focused:bool"},
    {"set_collapsed", "main", "", "collapsed:bool"},
    {"set_island_rect", "main", "", "x:number y:number width:number height:number"},
    {"begin_island_drag", "main", "", ""},
    {"set_system_languages", "main", "", "languages:texts"},
    {"save_settings", "main", "", "settings:record"},
    {"list_monitors", "main", "", ""},
    {"open_url", "main", "", "url:text"},
    {"open_gitlab_url", "blocking", "", "url:text"},
    {"open_gitea", "blocking", "", ""},
    {"open_in_vscode", "main", "", "path:text?"},
    {"open_file_in_vscode", "main", "", "path:text"},
    {"quit_app", "main", "", ""},
    {"log_line", "main", "", "message:text"},
    {"open_settings_window", "main", "", "page:text?"},
    {"start_page", "main", "", ""},
    {"set_paused", "main", "", "paused:bool"},
    {"hooks_accounts_status", "main", "", ""},
    {"hooks_accounts_preview", "main", "", "install:bool removerAntigos:bool"},
    {"agent_hooks_status", "main", "", ""},
    {"connector_status", "main", "", ""},
    {"connector_install", "blocking", "", ""},
    {"effortless_status", "blocking", "", ""},
    {"effortless_install", "blocking", "", "accounts:texts"},
    {"open_claude_desktop", "main", "", ""},
    {"open_gitea_url", "blocking", "", "url:text"},
    {"secret_present", "blocking", "", "key:text"},
    {"secret_set", "blocking", "", "key:text value:text"},
    {"secret_clear", "blocking", "", "key:text"},
    {"shortcuts_status", "main", "", ""},
    {"shortcuts_suspend", "main", "", "suspended:bool"},
    {"ingest_file", "main", "", "path:text"},
    {"custom_sounds", "main", "", "names:texts"},
    {"custom_sound", "main", "", "name:text"},
    {"reveal_sounds_folder", "main", "", ""},
    {"reload_sounds", "main", "", ""},
    {"update_status", "main", "", ""},
    {"update_set_consent", "main_task", "", "allowed:bool"},
    {"update_check", "async", "", ""},
    {"update_shown", "main", "", "kind:text"},
    {"update_show", "main", "", ""},
    {"update_later", "main", "", ""},
    {"tray_update_hint", "main", "", "on:bool"},
    {"update_dismiss", "main", "", ""},
    {"update_install", "main", "", ""},
    {"update_open_page", "main", "", ""},
    {"hooks_status", "main", "", ""},
    {"hooks_accounts_apply", "main", "", "install:bool removerAntigos:bool fingerprint:text"},
    {"agent_hooks_list", "main", "", ""},
    {"agent_hooks_preview", "main", "", "agent:text install:bool"},
    {"agent_hooks_apply", "main", "", "agent:text install:bool fingerprint:text"},
    {"status_line_preview", "main", "", "install:bool"},
    {"status_line_apply", "main", "", "install:bool fingerprint:text"},
    {"codex_plan_usage", "blocking", "", ""},
    {"approval_decision", "main", "", "requestId:text decision:text"},
    {"approval_answer", "main", "", "requestId:text answers:json"},
    {"approval_ack", "main", "", "requestId:text"},
    {"approval_decline", "main", "", "requestId:text"},
    {"recap_history", "main", "", "since:i64"},
    {"recap_prefs", "main", "", ""},
    {"recap_set_enabled", "main", "", "enabled:bool"},
    {"recap_set_hide_projects", "main", "", "hide:bool"},
    {"recap_mark_shown", "main", "", "week:text"},
    {"recap_clear", "main", "", ""},
    {"recap_save_png", "main", "", "data:text week:text"},
    {"recap_reveal_saved", "main", "", ""},
    {"desktop_mochi_info", "main", "", ""},
    {"desktop_mochi_pick_up", "async", "", "x:number y:number"},
    {"desktop_mochi_carry", "async", "", "x:number y:number"},
    {"desktop_mochi_carry_end", "async", "", "x:number y:number"},
    {"desktop_mochi_drag_begin", "async", "", ""},
    {"desktop_mochi_drag_move", "async", "", "x:number y:number"},
    {"desktop_mochi_drag_end", "async", "", "x:number y:number"},
    {"desktop_mochi_fly_out", "async", "", "anywhere:bool?"},
    {"desktop_mochi_fly_home", "async", "", "forget:bool"},
    {"desktop_mochi_set_asleep", "main", "", "asleep:bool"},
    {"flow_status", "blocking", "", ""},
    {"flow_set_prefs", "main", "", "prefs:record"},
    {"flow_pause_keys", "main", "", "seconds:u64"},
    {"flow_history", "main", "", ""},
    {"flow_delete", "main", "", "id:text"},
    {"flow_clear", "main", "", "everything:bool"},
    {"flow_stats", "main", "", ""},
    {"flow_words", "main", "", ""},
    {"flow_set_words", "main", "", "words:record"},
    {"flow_snippets", "main", "", ""},
    {"flow_set_snippets", "main", "", "snippets:records"},
    {"flow_styles", "main", "", ""},
    {"flow_set_styles", "main", "", "styles:records"},
    {"flow_running_apps", "blocking", "", ""},
    {"flow_copy", "main", "", "text:text"},
    {"flow_paste_again", "main", "", ""},
    {"flow_models_download", "main_task", "", ""},
    {"flow_models_remove", "main", "", ""},
    {"pill_state", "main", "", ""},
    {"pill_hot", "main", "", "rects:json capsule:json?"},
    {"pill_hover", "main", "", "inside:bool"},
    {"pill_action", "main", "", "action:text id:json?"},
    {"notes_state", "main", "", ""},
    {"notes_start", "blocking", "", ""},
    {"notes_stop", "main", "", ""},
    {"notes_rename", "main", "", "id:text title:text"},
    {"notes_rename_speaker", "main", "", "id:text speaker:text name:text"},
    {"notes_toggle_todo", "main", "", "id:text todo:text"},
    {"notes_delete", "main", "", "id:text"},
    {"notes_summarize", "main", "", "id:text"},
    {"notes_retry", "main", "", "id:text"},
    {"notes_markdown", "main", "", "id:text"},
    {"notes_export", "main", "", "id:text"},
    {"chat_send", "async", "", "query:text context:record?"},
    {"chat_models", "async", "", "provider:text"},
    {"local_connect", "async", "", "provider:text url:text"},
    {"local_set_key", "blocking", "", "url:text key:text"},
    {"chat_reset", "main", "", ""},
    {"voice_done", "main", "", "id:u64 text:text?"},
    {"voice_say_native", "blocking", "", "text:text lang:text?"},
    {"phone_link_status", "main", "", ""},
    {"phone_link_set_enabled", "blocking", "only_settings_window", "enabled:bool"},
    {"phone_link_pairing", "blocking", "only_settings_window", ""},
    {"phone_link_new_pairing", "blocking", "only_settings_window", ""},
    {"phone_link_publish", "main", "only_island_window", "sessions:records approval:record?"},
    {"phone_link_publish_question", "main", "only_island_window", "question:record?"},
    {"phone_link_publish_prefs", "main", "only_island_window", "outfit:text"},
    {"phone_answers_status", "main", "", ""},
    {"phone_answers_set_enabled", "main", "only_settings_window", "enabled:bool"},
    {"phone_diffs_status", "main", "", ""},
    {"phone_diffs_set_enabled", "main", "only_settings_window", "enabled:bool"},
    {"phone_link_send_diff", "main", "only_island_window", "conn:u64 diff:record"},
    {"phone_usage_status", "main", "", ""},
    {"phone_usage_set_enabled", "main", "only_settings_window", "enabled:bool"},
    {"phone_recap_status", "main", "", ""},
    {"phone_recap_set_enabled", "main", "only_settings_window", "enabled:bool"},
    {"phone_relay_status", "blocking", "", ""},
    {"phone_relay_set", "blocking", "only_settings_window", "enabled:bool url:text"},
    {"phone_relay_set_access", "blocking", "only_settings_window", "access:text"},
    {"phone_link_publish_usage", "main", "only_island_window", "usage:record"},
    {"phone_link_publish_recap", "main", "only_island_window", "recap:record"},
    {"phone_services_status", "main", "", ""},
    {"phone_services_set", "main", "only_settings_window", "services:texts"},
    {"phone_link_publish_services", "main", "only_island_window", "services:records"},
    {"phone_details_status", "main", "", ""},
    {"phone_details_set_enabled", "main", "only_settings_window", "enabled:bool"},
    {"phone_chat_status", "main", "", ""},
    {"phone_chat_set_enabled", "main", "only_settings_window", "enabled:bool"},
    {"phone_chat_set_models", "main", "only_settings_window", "models:texts"},
    {"whatsapp_island", "main", "island", ""},
    {"whatsapp_open", "main_task", "island", "chat:text"},
    {"whatsapp_close", "main", "island", "chat:text"},
    {"whatsapp_send", "async", "island", "chat:text text:text"},
    {"whatsapp_ignore", "main", "island_or_settings", "chat:text"},
    {"whatsapp_unignore", "main", "settings", "chat:text"},
    {"whatsapp_settings", "main", "settings", ""},
    {"whatsapp_set_options", "blocking", "settings", "enabled:bool muteGroups:bool markReadOnOpen:bool"},
    {"whatsapp_save_gateway", "blocking", "settings", "gateway:text url:text credential:text? port:u16 autoStart:bool gowaPath:text"},
    {"whatsapp_test", "async", "settings", ""},
    {"whatsapp_install", "main_task", "settings", ""},
    {"refresh_integration", "async", "", "id:text"},
    {"github_refresh", "main", "", "section:text"},
    {"open_n8n", "blocking", "", ""},
    {"spotify_refresh", "blocking", "", ""},
    {"spotify_control", "blocking", "", "action:text value:json?"},
    {"spotify_open", "blocking", "", ""},
    {"spotify_installed", "main", "", ""},
    {"open_session", "blocking", "", "sessionId:text? path:text?"},
    {"bridge_status", "main", "", ""},
    {"bridge_restart", "blocking", "", ""},
    {"iphones_read", "blocking", "", ""},
    {"iphones_disconnect", "blocking", "", "id:text?"},
    {"work_summary", "blocking", "", ""},
    {"accounts_api", "async", "", "method:text path:text body:json?"},
};

struct Arg {
  std::string key;
  std::string type;
};

// Splits on single spaces. For "id:text title:text" the first word ends at 7 and its colon is at
// 2, giving id and text; 8 characters are dropped and "title:text" goes through the same steps.
// Empty text gives an empty list.
std::vector<Arg> args_of(const Expected& e) {
  std::vector<Arg> out;
  std::string_view s = e.args;
  while (!s.empty()) {
    // The last word has no space after it, so find returns npos and the minimum turns that into
    // the remaining length.
    const size_t end = std::min(s.find(' '), s.size());
    const std::string_view word = s.substr(0, end);
    const size_t colon = word.find(':');
    out.push_back({std::string(word.substr(0, colon)), std::string(word.substr(colon + 1))});
    // The step over the space is capped at the length, because removing more than a string_view
    // holds is undefined. With 10 characters left and end at 10, it removes 10 and not 11.
    s.remove_prefix(std::min(end + 1, s.size()));
  }
  return out;
}

// The question mark stays part of the type name, so "text" and "text?" are separate keys in the
// two value tables below.
bool optional_type(const std::string& t) { return t.ends_with("?"); }

// Values are picked to show damage on the way: 1.5 would reveal rounding to an integer and -3 a
// lost sign. A type without an entry makes at() throw, so a new argument type has to be added here
// first.
Json good_value(const std::string& type) {
  static const std::map<std::string, Json> values = {
      {"text", "t"},          {"text?", "t"},          {"bool", true},
      {"bool?", true},        {"number", 1.5},         {"u16", 8080},
      {"u64", 7},             {"i64", -3},             {"texts", Json::array({"a", "b"})},
      {"json", {{"k", 1}}},   {"json?", {{"k", 1}}},   {"record", Json::object()},
      {"record?", Json::object()}, {"records", Json::array()},
  };
  return values.at(type);
}

// A value of the wrong shape and the reader's complaint about it.
std::optional<std::pair<Json, std::string>> bad_value(const std::string& type) {
  // Two kinds of complaint are covered. A value of the wrong kind is an "invalid type", while an
  // integer outside the range is an "invalid value": 70000 is above the u16 limit of 65535, and -1
  // is below zero for u64. In the list of texts the first element is good and the second is not,
  // which shows that checking goes past the first.
  static const std::map<std::string, std::pair<Json, std::string>> values = {
      {"text", {5, "invalid type: integer `5`, expected a string"}},
      {"text?", {false, "invalid type: boolean `false`, expected a string"}},
      {"bool", {"yes", "invalid type: string \"yes\", expected a boolean"}},
      {"bool?", {1, "invalid type: integer `1`, expected a boolean"}},
      {"number", {"1", "invalid type: string \"1\", expected f64"}},
      {"u16", {70000, "invalid value: integer `70000`, expected u16"}},
      {"u64", {-1, "invalid value: integer `-1`, expected u64"}},
      {"i64", {1.5, "invalid type: floating point `1.5`, expected i64"}},
      {"texts", {Json::array({"a", 1}), "invalid type: integer `1`, expected a string"}},
      {"records", {Json::object(), "invalid type: map, expected a sequence"}},
  };
  // Uses find where good_value uses at, because a missing entry has a meaning here: the caller
  // skips the wrong-shape check for that type.
  const auto it = values.find(type);
  if (it == values.end()) return std::nullopt;  // any JSON value fits; records are read by their owner
  return it->second;
}

// Gives a window the guard accepts. Commands without a guard and those open to both windows are
// sent from the island, so a guard with a different accepted window needs a case of its own here.
std::string window_for(const Expected& e) {
  const std::string g = e.guard;
  if (g == "settings" || g == "only_settings_window") return "settings";
  return "island";
}

// The outer text around each argument error. The key shows up again inside the reason when it is
// missing, as in "invalid args `url` for command `open_url`: command open_url missing required key
// url".
std::string wrapper(const std::string& key, const std::string& cmd, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

Json good_args(const Expected& e) {
  // Starting from an object makes a command without arguments send {} and not null.
  Json args = Json::object();
  for (const auto& a : args_of(e)) args[a.key] = good_value(a.type);
  return args;
}

TEST(CommandTable, HoldsExactlyTheProtocolsCommandsWithTheirThreadsGuardsAndArguments) {
  // A wrong size stops the test here. Together with the distinct name count after the loop, it
  // rules out a command that is in the program's table but not in the list above.
  ASSERT_EQ(std::size(kProtocol), 175u);
  ASSERT_EQ(command_specs().size(), 175u);
  std::set<std::string> names;
  for (const auto& e : kProtocol) {
    SCOPED_TRACE(e.name);
    names.insert(e.name);
    const CommandSpec* spec = find_command(e.name);
    // Has to stop the test on null, as the lines below read through the pointer.
    ASSERT_NE(spec, nullptr);
    const std::map<std::string, ThreadMode> modes = {{"main", ThreadMode::main},
                                                     {"main_task", ThreadMode::main_starts_task},
                                                     {"async", ThreadMode::async},
                                                     {"blocking", ThreadMode::async_blocking}};
    EXPECT_EQ(spec->mode, modes.at(e.runs_on));
    const std::map<std::string, WindowGuard> guards = {{"", WindowGuard::none},
                                                       {"island", WindowGuard::island},
                                                       {"settings", WindowGuard::settings},
                                                       {"only_settings_window", WindowGuard::only_settings_window},
                                                       {"only_island_window", WindowGuard::only_island_window},
                                                       {"island_or_settings", WindowGuard::island_or_settings}};
    EXPECT_EQ(spec->guard, guards.at(e.guard));
    std::vector<std::string> declared;
    // State parameters are filled in by the dispatcher and not sent by a page, so they are left
    // out before the names are compared.
    for (const auto& p : spec->params)
      if (!p.is_state) declared.push_back(std::string(p.name));
    std::vector<std::string> expected;
    for (const auto& a : args_of(e)) expected.push_back(a.key);
    // Comparing vectors also checks the order. That order matters because the first bad argument
    // decides which error the page gets.
    EXPECT_EQ(declared, expected);
  }
  // A set drops duplicates, so 175 names here means that no row was repeated in place of another.
  EXPECT_EQ(names.size(), 175u);

  size_t async = 0, blocking = 0, starts_task = 0;
  for (const auto& s : command_specs()) {
    // Counts both modes that leave the main thread. The 48 expected below therefore include the 32
    // blocking ones, which leaves 16 plain async commands.
    async += s.mode == ThreadMode::async || s.mode == ThreadMode::async_blocking;
    blocking += s.mode == ThreadMode::async_blocking;
    starts_task += s.mode == ThreadMode::main_starts_task;
    // The bounds are the shortest and longest names in the protocol: "boot" has 4 characters and
    // "phone_link_publish_question" has 27.
    EXPECT_GE(s.name.size(), 4u);
    EXPECT_LE(s.name.size(), 27u);
  }
  EXPECT_EQ(async, 48u);
  EXPECT_EQ(blocking, 32u);
  EXPECT_EQ(starts_task, 4u);
}

TEST(CommandTable, MatchesNamesExactly) {
  EXPECT_NE(find_command("boot"), nullptr);
  // The near misses cover letter case, spaces on either side, a shortened name and a longer one,
  // so neither folding, trimming nor prefix matching would pass.
  for (const char* other : {"BOOT", "Boot", "boot ", " boot", "boo", "bootx", "", "plugin:window|show"})
    EXPECT_EQ(find_command(other), nullptr) << other;
}

// Every command, with good arguments, reaches its body with the values as sent; every required
// argument left out, and every argument of the wrong shape, is answered with the exact text.
TEST(Dispatcher, DecodesEveryCommandsArgumentsWithExactErrorTexts) {
  test::Harness h;
  std::map<std::string, Json> received;
  for (const auto& spec : command_specs()) {
    // One body serves every command. It looks up its own parameters by the name it was called with
    // and records what the decoder hands over, so the test sees decoded values and not the payload
    // it sent.
    h.dispatcher.register_command(spec.name, [&received](Command& c) {
      Json seen = Json::object();
      for (const auto& p : find_command(c.name)->params)
        if (!p.is_state) seen[std::string(p.name)] = c.args.value(p.name);
      received[std::string(c.name)] = seen;  // main thread or not, the test reads it after the answer
      c.reply.ok("ran");
    });
  }
  for (const auto& e : kProtocol) {
    SCOPED_TRACE(e.name);
    const std::string window = window_for(e);
    const Json args = good_args(e);
    // For an error reply ok() returns a text holding the error, so a refused call fails this
    // comparison with its reason in the output.
    EXPECT_EQ(h.ok(window, e.name, args), "ran");
    // Whole objects are compared, so a lost key, an extra key or a changed value all fail.
    EXPECT_EQ(received[e.name], args);

    for (const auto& a : args_of(e)) {
      SCOPED_TRACE(a.key);
      // Each round starts from a fresh copy of the good arguments, so just one of them is wrong
      // and the error can have no other cause.
      Json without = args;
      without.erase(a.key);
      auto r = h.call(window, e.name, without);
      ASSERT_TRUE(r);
      // An optional argument may be left out or sent as null, and the body reads null in both
      // cases. A required one must be present.
      if (optional_type(a.type)) {
        EXPECT_EQ(r->parsed(), "ran");
        EXPECT_TRUE(received[e.name][a.key].is_null());
        Json with_null = args;
        with_null[a.key] = nullptr;
        EXPECT_EQ(h.ok(window, e.name, with_null), "ran");
        EXPECT_TRUE(received[e.name][a.key].is_null());
      } else {
        EXPECT_EQ(r->error, wrapper(a.key, e.name, "command " + std::string(e.name) + " missing required key " + a.key));
      }
      // Types that take any JSON, and single records, have no bad value and skip this part.
      // Optional text and bool do get here: absence is allowed for them, a wrong type is not.
      if (auto bad = bad_value(a.type)) {
        Json wrong = args;
        wrong[a.key] = bad->first;
        auto rb = h.call(window, e.name, wrong);
        ASSERT_TRUE(rb);
        EXPECT_EQ(rb->error, wrapper(a.key, e.name, bad->second));
      }
    }
  }
}

TEST(Dispatcher, CommandsWithoutABodyAnswerThatTheyAreNotAvailableYet) {
  test::Harness h;  // a bare dispatcher: no feature has registered anything
  for (const auto& e : kProtocol) {
    auto r = h.call(window_for(e), e.name, good_args(e));
    ASSERT_TRUE(r);
    // This answer needs good arguments and an accepted window. With either one wrong, the reply
    // would be that error and would say nothing about the absent body.
    EXPECT_EQ(r->error, std::string(e.name) + " is not available yet");
    // Bad arguments are still refused first: a stub never hides a decoding error.
    for (const auto& a : args_of(e)) {
      // Leaving out an optional argument is no error, so the loop moves on to the first required
      // one.
      if (optional_type(a.type)) continue;
      Json without = good_args(e);
      without.erase(a.key);
      EXPECT_EQ(h.call(window_for(e), e.name, without)->error,
                wrapper(a.key, e.name, "command " + std::string(e.name) + " missing required key " + a.key));
      // One required argument per command is enough to show the order of checks; the decoding test
      // above goes through the rest.
      break;
    }
  }
}

TEST(Dispatcher, GuardsRefuseOtherWindowsAfterTheArgumentsAreRead) {
  test::Harness h;
  // Bodies are registered for all commands and count their runs. A guard that let a call through
  // would then raise this count, besides giving a different reply.
  int ran = 0;
  for (const auto& spec : command_specs())
    h.dispatcher.register_command(spec.name, [&ran](Command& c) {
      ++ran;
      c.reply.ok();
    });
  // Three guards share one text, while the two phone guards have their own. That is why "settings"
  // and "only_settings_window" are separate guards although they accept the same window.
  const std::map<std::string, std::string> refusal = {
      {"island", "not from this window"},
      {"settings", "not from this window"},
      {"only_settings_window", "only the settings window may change what the phone can use"},
      {"only_island_window", "only the island may publish to the phone"},
      {"island_or_settings", "not from this window"},
  };
  size_t guarded = 0;
  for (const auto& e : kProtocol) {
    if (std::string(e.guard).empty()) continue;
    SCOPED_TRACE(e.name);
    ++guarded;
    const std::string right = window_for(e);
    // No guard accepts these two windows, so they serve as wrong senders in every round. The next
    // line adds the opposite one of island and settings, unless the guard accepts both. For a
    // settings guard the list becomes pill, mochi, island.
    std::vector<std::string> others = {"pill", "mochi"};
    if (std::string(e.guard) != "island_or_settings") others.push_back(right == "island" ? "settings" : "island");
    for (const std::string& other : others) {
      EXPECT_EQ(h.call(other, e.name, good_args(e))->error, refusal.at(e.guard));
    }
    const auto args = args_of(e);
    if (!args.empty()) {
      Json without = good_args(e);
      without.erase(args.front().key);
      // Two things are wrong with this call, the window and the first argument, and the argument
      // error must win. When the first argument is optional, leaving it out is no error, so the
      // order cannot be shown that way.
      if (!optional_type(args.front().type)) {
        EXPECT_TRUE(h.call("pill", e.name, without)->error.starts_with("invalid args `" + args.front().key + "`"));
      }
    }
  }
  // Guards against a loop that skips too much, for instance if a guard column were emptied by
  // mistake.
  EXPECT_EQ(guarded, 31u);
  EXPECT_EQ(ran, 0);
}

TEST(Dispatcher, ReadsBytesPayloadsMissingStatesAndOddPayloadsWithExactTexts) {
  test::Harness h;
  h.dispatcher.register_command("log_line", [](Command& c) { c.reply.ok(); });
  h.dispatcher.register_command("hub_shown", [](Command& c) { c.reply.ok(true); });
  // A bytes payload has no keys to search, so it gets a text of its own and not the one for a
  // missing key.
  EXPECT_EQ(h.call("island", "log_line", std::vector<std::uint8_t>{1, 2})->error,
            "invalid args `message` for command `log_line`: command log_line expected a value for key message but "
            "the IPC call used a bytes payload");
  // A command without arguments does not look at its payload.
  EXPECT_EQ(h.ok("island", "hub_shown", Json()), true);
  EXPECT_EQ(h.call("island", "hub_shown", std::vector<std::uint8_t>{1})->parsed(), true);
  // A payload that is not an object has no keys.
  EXPECT_EQ(h.call("island", "log_line", Json::array({"x"}))->error,
            "invalid args `message` for command `log_line`: command log_line missing required key message");
  // Keys are matched exactly.
  EXPECT_EQ(h.call("island", "open_url", Json{{"URL", "https://a.example"}})->error,
            "invalid args `url` for command `open_url`: command open_url missing required key url");

  // The harness still creates the shared object but does not register it, so a lookup by type or
  // name finds nothing and the command ends in an error before its body.
  test::Harness bare(false);
  EXPECT_EQ(bare.call("island", "boot")->error,
            "state not managed for field `shared` on command `boot`. You must call `.manage()` before using this "
            "command");
  // States are looked up in the handler's order: a missing state comes before a bad argument.
  EXPECT_EQ(bare.call("island", "set_collapsed", Json::object())->error,
            "state not managed for field `shared` on command `set_collapsed`. You must call `.manage()` before "
            "using this command");
}

TEST(Dispatcher, ReadsNumbersAndIntegersByTheirOwnRules) {
  test::Harness h;
  Json seen;
  // One body handles four commands and picks the reader by name, so each kind of number goes
  // through its own conversion into the same variable.
  for (const char* name : {"fit_zoom", "voice_done", "recap_history", "whatsapp_save_gateway"})
    h.dispatcher.register_command(name, [&seen](Command& c) {
      if (c.name == "fit_zoom") seen = c.args.number("dpr");
      if (c.name == "voice_done") seen = c.args.u64("id");
      if (c.name == "recap_history") seen = c.args.i64("since");
      if (c.name == "whatsapp_save_gateway") seen = c.args.u16("port");
      c.reply.ok();
    });
  // An integer is accepted where a floating point number is expected, and 2 arrives as 2.0.
  EXPECT_TRUE(h.call("island", "fit_zoom", Json{{"dpr", 2}})->ok());
  EXPECT_EQ(seen.get<double>(), 2.0);
  EXPECT_TRUE(h.call("island", "fit_zoom", Json{{"dpr", -0.5}})->ok());
  EXPECT_EQ(seen.get<double>(), -0.5);
  // The largest u64, 2^64 - 1. It does not fit a signed 64-bit integer or a double exactly, so a
  // detour through either would change it.
  EXPECT_TRUE(h.call("island", "voice_done", Json{{"id", 18446744073709551615ull}})->ok());
  EXPECT_EQ(seen.get<std::uint64_t>(), 18446744073709551615ull);
  // The reverse of the dpr case: a floating point value is refused for an integer argument even
  // when it is whole.
  EXPECT_EQ(h.call("island", "voice_done", Json{{"id", 2.0}})->error,
            "invalid args `id` for command `voice_done`: invalid type: floating point `2.0`, expected u64");
  // The smallest i64 is written as a subtraction because 9223372036854775808 does not fit the
  // signed type that the minus sign would be applied to.
  EXPECT_TRUE(h.call("island", "recap_history", Json{{"since", -9223372036854775807ll - 1}})->ok());
  // One above the largest i64. It is still a valid unsigned integer in JSON, so the complaint is
  // about the value and not the type.
  EXPECT_EQ(h.call("island", "recap_history", Json{{"since", 9223372036854775808ull}})->error,
            "invalid args `since` for command `recap_history`: invalid value: integer `9223372036854775808`, "
            "expected i64");
  // The full set of arguments is sent although the body reads just the port, because decoding
  // covers the other arguments too. The credential may be null as it is optional, and 65535 is the
  // top of the u16 range.
  Json gw = {{"gateway", "gowa"}, {"url", "http://127.0.0.1:1"}, {"credential", nullptr}, {"port", 65535},
             {"autoStart", false}, {"gowaPath", ""}};
  EXPECT_TRUE(h.call("settings", "whatsapp_save_gateway", gw)->ok());
  EXPECT_EQ(seen.get<int>(), 65535);
  gw["port"] = 65536;
  EXPECT_EQ(h.call("settings", "whatsapp_save_gateway", gw)->error,
            "invalid args `port` for command `whatsapp_save_gateway`: invalid value: integer `65536`, expected u16");
}

TEST(Dispatcher, UnknownNamesAreLeftToTheShellsNotFoundAnswer) {
  test::Harness h;
  // The harness returns nullopt when dispatch() reports an unknown name; in that case it does not
  // wait for an answer.
  EXPECT_FALSE(h.call("island", "BOOT"));
  EXPECT_FALSE(h.call("island", "boot "));
  std::string answer;
  // The free function answers unknown names itself, before it returns. The name is quoted as sent,
  // so its trailing space gives two spaces before "not found".
  dispatch_command({"island", "boot ", Json::object()}, [&](CommandReply r) { answer = r.error; });
  EXPECT_EQ(answer, "Command boot  not found");
}

TEST(Dispatcher, GivesExactlyOneAnswerPerCall) {
  test::Harness h;
  // Three answers from one body: the first must get through, and the later value and the later
  // error must both be dropped.
  h.dispatcher.register_command("hub_shown", [](Command& c) {
    c.reply.ok(1);
    c.reply.ok(2);
    c.reply.fail("late");
  });
  h.dispatcher.register_command("land_island", [](Command&) {});  // forgets to answer
  // An exception that leaves the body becomes an error reply with its what() text, so the page
  // still gets an answer.
  h.dispatcher.register_command("quit_app", [](Command&) { throw std::runtime_error("boom"); });
  // The single byte 0xFF is not valid UTF-8, so the JSON writer cannot turn this string into text.
  h.dispatcher.register_command("log_line", [](Command& c) { c.reply.ok(std::string("\xFF")); });
  int answers = 0;
  Json first;
  // Calls dispatch() directly to count each callback. The command runs on the main thread and
  // answers before dispatch() returns, so the checks below need no main loop.
  h.dispatcher.dispatch({"island", "hub_shown"}, [&](CommandReply r) {
    ++answers;
    first = r.parsed();
  });
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(first, 1);
  // Without this closing answer the page would wait for good, and call() here would run into its
  // time limit and return nothing.
  EXPECT_EQ(h.call("island", "land_island")->error, "command land_island ended without an answer");
  EXPECT_EQ(h.call("island", "quit_app")->error, "boom");
  // A value with no JSON form is answered with the writer's error instead.
  auto bad = h.call("island", "log_line", Json{{"message", "x"}});
  // The wording belongs to the JSON library, so the test asks for the error kind and some text but
  // does not pin it.
  EXPECT_EQ(bad->kind, CommandReply::Kind::error);
  EXPECT_FALSE(bad->error.empty());
}

TEST(Dispatcher, BinaryRepliesPassThrough) {
  test::Harness h;
  // The bytes include 0, which would end a C string, and 255, which UTF-8 does not allow, so
  // passing them through a text form would show.
  h.dispatcher.register_command("hub_shown", [](Command& c) { c.reply.bytes({0, 255, 7}); });
  auto r = h.call("island", "hub_shown");
  EXPECT_EQ(r->kind, CommandReply::Kind::bytes);
  EXPECT_EQ(r->bytes, (std::vector<std::uint8_t>{0, 255, 7}));
}

// Where each command's body actually ran, against the table's thread rule; and every answer
// reaches the shell on the main thread.
TEST(Dispatcher, RunsEveryCommandOnItsTablesThread) {
  test::Harness h;
  // The test thread plays the main thread: it calls dispatch() and also runs the posted functions.
  const auto main_id = std::this_thread::get_id();
  struct Seen {
    std::thread::id thread;
    bool on_io = false;
    bool on_blocking = false;
  };
  std::map<std::string, Seen> seen;
  // Bodies write to the map from pool threads as well as from this one, so both the writes and the
  // read further down take the lock.
  std::mutex seen_mutex;
  for (const auto& spec : command_specs())
    h.dispatcher.register_command(spec.name, [&](Command& c) {
      // Asks both pools whether the current thread is one of theirs. Thread ids alone would show
      // that a body left the main thread but not which pool it went to.
      Seen s{std::this_thread::get_id(), h.runtime.io().get_executor().running_in_this_thread(),
             h.runtime.blocking().get_executor().running_in_this_thread()};
      {
        std::lock_guard lock(seen_mutex);
        seen[std::string(c.name)] = s;
      }
      c.reply.ok();
    });
  for (const auto& e : kProtocol) {
    SCOPED_TRACE(e.name);
    bool answered_inline = false;
    std::thread::id answered_on;
    bool answered = false;
    // The callback refers to variables of this loop round, so the round must not end before the
    // answer has come. The wait and the ASSERT after it see to that.
    h.dispatcher.dispatch({window_for(e), e.name, good_args(e)}, [&](CommandReply) {
      answered_on = std::this_thread::get_id();
      answered = true;
    });
    // Copied before the main loop runs. A body on the main thread has answered by now, while an
    // answer from a pool is still waiting to be posted through, so this tells the two apart.
    answered_inline = answered;
    h.loop.run_until([&] { return answered; });
    // The wait can also end at its time limit, in which case the values below would not be filled
    // in.
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered_on, main_id);
    Seen s;
    {
      std::lock_guard lock(seen_mutex);
      s = seen.at(e.name);
    }
    const std::string mode = e.runs_on;
    if (mode == "main" || mode == "main_task") {
      EXPECT_EQ(s.thread, main_id);
      // Commands that start a task follow the same rule as plain main ones here: the body runs
      // within dispatch(), and so does its answer.
      EXPECT_TRUE(answered_inline);
    } else if (mode == "async") {
      EXPECT_NE(s.thread, main_id);
      // Plain async bodies share the io threads, while the blocking branch below must be off them,
      // so that a long wait there does not hold up other async work.
      EXPECT_TRUE(s.on_io);
      EXPECT_FALSE(answered_inline);
    } else {
      EXPECT_NE(s.thread, main_id);
      EXPECT_TRUE(s.on_blocking);
      EXPECT_FALSE(s.on_io);
      EXPECT_FALSE(answered_inline);
    }
  }
}

TEST(Dispatcher, AnAsyncCommandDoesNotHoldBackTheNextCall) {
  test::Harness h;
  // Atomic because this thread sets it while a pool thread is reading it in a loop.
  std::atomic<bool> release{false};
  // Holds its io thread until the test lets go, so the slow answer cannot come early however the
  // threads are scheduled.
  h.dispatcher.register_command("chat_models", [&](Command& c) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.reply.ok("slow");
  });
  h.dispatcher.register_command("hub_shown", [](Command& c) { c.reply.ok("fast"); });
  // Needs no lock: answers are delivered on the test thread, either inside dispatch() or while the
  // loop runs.
  std::vector<Json> order;
  h.dispatcher.dispatch({"island", "chat_models", Json{{"provider", "openai"}}},
                        [&](CommandReply r) { order.push_back(r.parsed()); });
  h.dispatcher.dispatch({"island", "hub_shown"}, [&](CommandReply r) { order.push_back(r.parsed()); });
  // The second call has answered inside dispatch(), and the first is still held, so exactly one
  // entry is present without any waiting.
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], "fast");
  // Must come before the loop runs, as the second answer cannot arrive until the body is let go
  // and the wait would last to its limit.
  release = true;
  h.loop.run_until([&] { return order.size() == 2; });
  EXPECT_EQ(order.back(), "slow");
}

}  // namespace
