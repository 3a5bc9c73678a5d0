/*
 * Loads the dictation state from its folder at start-up, saves its lists and preferences, and
 * records delivered dictations. read_flow_state fills one FlowData file by file and prunes the
 * history last, then load_flow_state registers the result for the rest of the program.
 * prune_history and record_dictation take no lock themselves, so once the state is registered
 * their caller must hold the main lock.
 */
#include "app/flow/state.h"

#include "app/flow/files.h"
#include "app/flow/text.h"
#include "app/foundation/json_read.h"
#include "app/foundation/util.h"
#include "app/foundation/managed_states.h"

namespace {

// A file text through a record reader: strict parse first, then the record's own rules.
template <typename T>
FlowParser<T> through(std::expected<T, std::string> (*read)(const Json&)) {
  // The lambda holds its own copy of the function pointer, so the parser stays usable after
  // through has returned.
  return [read](std::string_view text) -> std::expected<T, std::string> {
    auto doc = read_json(text, {.refuse_duplicates = true});
    if (!doc) return std::unexpected(doc.error());
    return read(*doc);
  };
}

}  // namespace

Words load_words(const std::filesystem::path& folder) {
  return read_flow_file<Words>(folder, "words.json", through<Words>(words_from_json)).value_or(Words{});
}

std::vector<Snippet> load_snippets(const std::filesystem::path& folder) {
  return read_flow_file<std::vector<Snippet>>(folder, "snippets.json", through<std::vector<Snippet>>(snippets_from_json))
      .value_or(std::vector<Snippet>{});
}

std::vector<AppStyle> load_styles(const std::filesystem::path& folder) {
  auto styles = read_flow_file<std::vector<AppStyle>>(folder, "styles.json", through<std::vector<AppStyle>>(styles_from_json));
  // Unlike words and snippets, styles that could not be read fall back to default_styles() and not
  // to an empty value.
  return styles ? std::move(*styles) : default_styles();
}

std::expected<void, std::string> save_words(const std::filesystem::path& folder, const Words& words) {
  return save_flow_file(folder, "words.json", flow_file_text(words_json(words)));
}

std::expected<void, std::string> save_snippets(const std::filesystem::path& folder, const std::vector<Snippet>& snippets) {
  return save_flow_file(folder, "snippets.json", flow_file_text(snippets_json(snippets)));
}

std::expected<void, std::string> save_styles(const std::filesystem::path& folder, const std::vector<AppStyle>& styles) {
  return save_flow_file(folder, "styles.json", flow_file_text(styles_json(styles)));
}

std::expected<void, std::string> save_prefs(const std::filesystem::path& folder, const FlowPrefs& prefs) {
  return save_flow_file(folder, "prefs.json", flow_file_text(flow_prefs_json(prefs)));
}

std::shared_ptr<FlowState> read_flow_state(const std::filesystem::path& folder, uint64_t now) {
  auto state = std::make_shared<FlowState>();
  FlowData& d = state->data;
  d.folder = folder;
  d.history = load_history(folder);
  d.stats = load_stats(folder);
  d.words = load_words(folder);
  d.snippets = load_snippets(folder);
  d.styles = load_styles(folder);
  // parse_flow_prefs refuses repeated members itself, so it needs no through. The preferences must
  // be in place before prune_history, which reads keepDays from them.
  d.prefs = read_flow_file<FlowPrefs>(folder, "prefs.json", parse_flow_prefs).value_or(default_flow_prefs());
  prune_history(d, now);
  return state;
}

void load_flow_state(ManagedStates& states) {
  // Reading before taking the lock is fine: nothing else sees the new state until it is registered.
  auto state = read_flow_state(flow_folder(), now_millis());
  states.manage("flow", std::move(state));
}

bool flow_open_at_launch(const ManagedStates& states) {
  auto state = states.get<FlowState>("flow");
  if (!state) return true;
  std::lock_guard lock(state->mutex);
  return state->data.prefs.openAtLaunch;
}

void send_loop_event(FlowState& state, FlowKeyKind kind) {
  std::lock_guard lock(state.key_watcher_mutex);
  // The key-watcher lock stays held during the send, so the watcher checked here is the one used.
  // A false result, from a loop that has ended, is ignored.
  if (!state.key_watcher || !state.key_watcher->send) return;
  (void)state.key_watcher->send(FlowKeyEvent{kind, std::chrono::steady_clock::now()});
}

void prune_history(FlowData& data, uint64_t now) {
  if (prune_entries(data.history, data.prefs.keepDays, now)) save_history(data.folder, data.history);
}

std::optional<Entry> record_dictation(FlowData& data, const DeliveredDictation& dictation, uint64_t now) {
  const uint64_t words = count_words(dictation.text);
  if (words == 0) return std::nullopt;
  // The day is the local date at now. Twelve words spoken in 5 s add 12, 5 and 1 to its totals,
  // and 12 to the application's count if it has a name.
  DayStats& day = data.stats.days[day_key(local_date(now))];
  day.words += words;
  day.seconds += dictation.seconds;
  day.dictations += 1;
  if (dictation.app && !dictation.app->empty()) data.stats.apps[*dictation.app] += words;
  save_stats(data.folder, data.stats);

  // The totals are already saved here, so with keepDays 0 the dictation is counted but gets no
  // history entry.
  if (data.prefs.keepDays == 0) return std::nullopt;
  const bool named = dictation.app && !dictation.app->empty();
  Entry entry{new_unique_id(), now, dictation.text, named ? dictation.app : std::nullopt, words, dictation.seconds};
  data.history.insert(data.history.begin(), entry);
  // The result can be ignored, because the new entry calls for a save in any case.
  prune_entries(data.history, data.prefs.keepDays, now);
  save_history(data.folder, data.history);
  return entry;
}
