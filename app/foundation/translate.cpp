/*
 * Turns English sentences into the user-interface language: the sentence is looked up in the
 * chosen language's table, then its placeholders are filled. Two pieces of process-wide state back
 * this: the language choice, held under a reader-writer lock, and the tables, each built on first
 * need from the embedded catalogues. Both setters store their input and rerun the same choice rule
 * over the requested tag and the system tags together. A catalogue or text that cannot be used
 * falls back to English.
 */
#include "app/foundation/translate.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "app/foundation/catalogues.h"
#include "app/foundation/log.h"
#include "app/foundation/util.h"
#include "platform/env.h"

namespace {

// The process-wide user-interface language: the requested tag (the setting), the system's tags and
// the choice made from them. Created on first use from the environment.
struct LanguageState {
  // Members are initialised in declaration order, so system_tags must stay declared before chosen,
  // which is computed from it.
  LanguageState() : system_tags(system_languages_from_env()), chosen(pick_ui_language("", system_tags)) {}
  std::shared_mutex mutex;
  std::string requested;
  std::vector<std::string> system_tags;
  std::string chosen;
};

// A function-local static is constructed once even when several threads make the first call
// together.
LanguageState& language_state() {
  static LanguageState state;
  return state;
}

// One table per non-English code, built once on first need and never changed afterwards, so
// readers need no lock once the once-flag has passed.
struct TableSlot {
  std::once_flag once;
  LanguageTable table;
};

std::atomic<size_t> g_tables_built{0};

// A slot's index is the code's position in kUiLanguages, so "es" uses slot 3. The slots are static
// and a built table is not replaced, so the returned reference stays usable after the call.
const LanguageTable& language_table(std::string_view code) {
  static std::array<TableSlot, kUiLanguages.size()> slots;
  size_t index = 0;
  while (index < kUiLanguages.size() && kUiLanguages[index] != code) ++index;
  TableSlot& slot = slots[index < slots.size() ? index : 0];
  // Threads that need the same table wait here until the first has built it. If the build throws,
  // the flag stays unset and the next caller tries again.
  std::call_once(slot.once, [&] {
    slot.table = load_catalogues(code);
    ++g_tables_built;
  });
  return slot.table;
}

bool is_code(std::string_view s) {
  for (auto code : kUiLanguages)
    if (code == s) return true;
  return false;
}

// Picks the translation out of a table value: a text, or a plural object's "other" form (else its
// first form); nothing for anything else.
const std::string* text_of(const Json& value) {
  if (value.is_string()) return value.get_ptr<const std::string*>();
  if (!value.is_object() || value.empty()) return nullptr;
  auto other = value.find("other");
  // The empty() test above guarantees that begin() has an element to fall back on.
  const Json& form = other != value.end() ? *other : value.begin().value();
  return form.is_string() ? form.get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string fill_placeholders(std::string_view text, std::initializer_list<TextArg> args) {
  std::string out(text);
  for (const auto& [name, value] : args) {
    const std::string placeholder = "{" + std::string(name) + "}";
    size_t at = 0;
    while ((at = out.find(placeholder, at)) != std::string::npos) {
      out.replace(at, placeholder.size(), value);
      // Searching resumes after the inserted value. Without this step a value that contains its
      // own placeholder, such as "{path}" given for path, would be found again and the loop would
      // not end.
      at += value.size();
    }
  }
  return out;
}

std::string translate(std::string_view english, std::initializer_list<TextArg> args) {
  // Works on a copy, so the state lock is already released while a table is looked up or built.
  const std::string code = ui_language();
  if (code == "en") return fill_placeholders(english, args);
  return fill_placeholders(lookup_translation(language_table(code), english), args);
}

std::string pick_ui_language(std::string_view requested, const std::vector<std::string>& system_tags) {
  // This match is exact: "fr-FR" is not a code, so it leaves the choice to the system tags.
  if (is_code(requested)) return std::string(requested);
  for (const auto& raw : system_tags) {
    // Without a "." find gives npos and substr keeps the whole tag. "pt_PT.UTF-8" becomes "pt_pt",
    // then "pt-pt", whose primary part "pt" gives "pt-BR".
    std::string tag = ascii_lower(std::string_view(raw).substr(0, raw.find('.')));
    for (char& c : tag)
      if (c == '_') c = '-';
    const std::string primary = tag.substr(0, tag.find('-'));
    if (primary.empty()) continue;
    if (primary == "zh") {
      bool traditional = false;
      for (std::string_view t : {"zh-hant", "zh-tw", "zh-hk", "zh-mo"}) traditional |= tag.starts_with(t);
      // Goes on to the next tag instead of ending the search: "zh_TW" followed by "fr" gives "fr".
      if (traditional) continue;
      return "zh-Hans";
    }
    if (primary == "pt") return "pt-BR";
    // Codes with a region or script cannot match here, because primary holds no "-"; that is why
    // "zh" and "pt" are handled above.
    for (auto code : kUiLanguages)
      if (ascii_lower(code) == primary) return std::string(code);
  }
  return "en";
}

bool set_ui_language(std::string_view requested) {
  auto& state = language_state();
  // Held exclusively over both the store and the new choice, so a reader gets the old language or
  // the new one, not a half-written string.
  std::unique_lock lock(state.mutex);
  state.requested = std::string(requested);
  std::string next = pick_ui_language(state.requested, state.system_tags);
  const bool changed = next != state.chosen;
  state.chosen = std::move(next);
  return changed;
}

bool set_system_languages(const std::vector<std::string>& tags) {
  auto& state = language_state();
  std::unique_lock lock(state.mutex);
  if (!tags.empty()) state.system_tags = tags;
  // A valid requested code still wins: with "de" requested, new system tags change nothing and the
  // result is false.
  std::string next = pick_ui_language(state.requested, state.system_tags);
  const bool changed = next != state.chosen;
  state.chosen = std::move(next);
  return changed;
}

std::string ui_language() {
  auto& state = language_state();
  std::shared_lock lock(state.mutex);
  return state.chosen;
}

std::vector<std::string> system_languages_from_env() {
  std::vector<std::string> tags;
  if (auto language = platform::env_var("LANGUAGE")) {
    std::string_view rest = *language;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      if (!part.empty()) tags.emplace_back(part);
      // This break must come before the prefix is removed: npos + 1 wraps to 0, nothing would be
      // removed, and the loop would repeat the last part for ever.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = platform::env_var(name);
    if (value && *value != "C" && *value != "POSIX") tags.push_back(*value);
  }
  return tags;
}

size_t language_tables_built() { return g_tables_built.load(); }

LanguageTable build_language_table(std::string_view code, std::span<const EmbeddedCatalogue> catalogues) {
  LanguageTable table;
  const std::string shown = std::string(code);
  for (const auto& catalogue : catalogues) {
    // Several catalogues may carry the same code: their entries are merged, and a later one
    // replaces an earlier one with the same key. A catalogue that is skipped below does not stop
    // the others.
    if (catalogue.code != code) continue;
    const std::string file(catalogue.file_name);
    Json doc;
    try {
      doc = Json::parse(catalogue.text);
    } catch (const Json::exception& e) {
      app_log("i18n: " + file + " unreadable (" + e.what() + "); " + shown + " shows in English");
      continue;
    }
    if (!doc.is_object()) {
      app_log("i18n: " + file + " is not a JSON object; " + shown + " shows in English");
      continue;
    }
    auto strings = doc.find("strings");
    if (strings == doc.end() || !strings->is_object()) {
      app_log("i18n: " + file + " has no \"strings\" object; " + shown + " shows in English");
      continue;
    }
    for (auto it = strings->begin(); it != strings->end(); ++it)
      if (it->is_string() || it->is_object()) table[it.key()] = std::move(it.value());
  }
  return table;
}

// The result is a view into the table or of the argument itself, so both must outlive it.
std::string_view lookup_translation(const LanguageTable& table, std::string_view english) {
  auto it = table.find(english);
  const std::string* text = it != table.end() ? text_of(it->second) : nullptr;
  return text ? std::string_view(*text) : english;
}

LanguageTable load_catalogues(std::string_view code) { return build_language_table(code, embedded_catalogues()); }
