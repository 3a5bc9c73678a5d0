/*
 * Reads and writes the user's dictionary, snippets and per-application styles as JSON, and works
 * out the styles to start with. Each record has a reader that checks its members one by one and
 * stops at the first error; list_of applies such a reader to an array, so one bad row refuses the
 * whole list. The writers use the same member names as the readers and must change with them. The
 * default styles come from matching a fixed table of known applications against the entries of the
 * desktop menu.
 */
#include "app/flow/lists.h"

#include <algorithm>

#include "app/flow/record_read.h"
#include "app/flow/os_windows.h"
#include "app/flow/text.h"
#include "app/foundation/util.h"
#include "platform/desktop_apps.h"

namespace {

using flow_json::Error;

// The member's text, or the error naming it.
std::expected<std::string, std::string> text_field(const Json& object, std::string_view key) {
  auto v = flow_json::need(object, key);
  if (!v) return Error(v.error());
  return flow_json::text(**v);
}

// The id when present (it must be a text), else a new one.
std::expected<std::string, std::string> id_field(const Json& object) {
  // Only a missing id is replaced. contains is also true for an id that is null, so that goes to
  // the text reader like any other value.
  if (!object.contains("id")) return new_unique_id();
  return text_field(object, "id");
}

// The reader must return an expected whose value can be moved into a T. Rows keep the order of the
// array, an empty array gives an empty list, and an error carries no row number.
template <typename T, typename Read>
std::expected<std::vector<T>, std::string> list_of(const Json& value, Read read) {
  if (!value.is_array()) return Error(flow_json::invalid_type(value, "a sequence"));
  std::vector<T> out;
  for (const Json& item : value) {
    auto row = read(item);
    if (!row) return Error(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

std::expected<Replacement, std::string> replacement_from_json(const Json& value) {
  if (auto ok = flow_json::need_object(value, "Replacement"); !ok) return Error(ok.error());
  auto from = text_field(value, "from");
  if (!from) return Error(from.error());
  auto to = text_field(value, "to");
  if (!to) return Error(to.error());
  // Read last, so a new id is made only for a row whose other members are good.
  auto id = id_field(value);
  if (!id) return Error(id.error());
  // All three members are strings, so a wrong order here would still compile. It has to follow the
  // struct, with id first, and not the order in which they were read.
  return Replacement{std::move(*id), std::move(*from), std::move(*to)};
}

std::expected<Snippet, std::string> snippet_from_json(const Json& value) {
  if (auto ok = flow_json::need_object(value, "Snippet"); !ok) return Error(ok.error());
  auto trigger = text_field(value, "trigger");
  if (!trigger) return Error(trigger.error());
  auto text = text_field(value, "text");
  if (!text) return Error(text.error());
  auto id = id_field(value);
  if (!id) return Error(id.error());
  return Snippet{std::move(*id), std::move(*trigger), std::move(*text)};
}

std::expected<AppStyle, std::string> style_row_from_json(const Json& value) {
  if (auto ok = flow_json::need_object(value, "AppStyle"); !ok) return Error(ok.error());
  // A style row needs its own id, unlike the other two records: it is the program's lower-case
  // stem, which a generated id could never match.
  auto id = text_field(value, "id");
  if (!id) return Error(id.error());
  auto name = text_field(value, "name");
  if (!name) return Error(name.error());
  auto style_value = flow_json::need(value, "style");
  if (!style_value) return Error(style_value.error());
  // The style is stored as text and mapped back to the enum here; the writer uses to_text for the
  // opposite step.
  auto style = style_from_json(**style_value);
  if (!style) return Error(style.error());
  return AppStyle{std::move(*id), std::move(*name), *style};
}

}  // namespace

Json words_json(const Words& words) {
  Json replacements = Json::array();
  for (const Replacement& r : words.replacements) replacements.push_back({{"id", r.id}, {"from", r.from}, {"to", r.to}});
  return {{"words", words.words}, {"replacements", std::move(replacements)}};
}

Json snippets_json(const std::vector<Snippet>& snippets) {
  Json out = Json::array();
  for (const Snippet& s : snippets) out.push_back({{"id", s.id}, {"trigger", s.trigger}, {"text", s.text}});
  return out;
}

Json styles_json(const std::vector<AppStyle>& styles) {
  Json out = Json::array();
  for (const AppStyle& s : styles) out.push_back({{"id", s.id}, {"name", s.name}, {"style", to_text(s.style)}});
  return out;
}

std::expected<Words, std::string> words_from_json(const Json& value) {
  if (auto ok = flow_json::need_object(value, "Words"); !ok) return Error(ok.error());
  auto words_value = flow_json::need(value, "words");
  if (!words_value) return Error(words_value.error());
  // The same list reader serves plain texts and records; only the function for a single item
  // differs.
  auto words = list_of<std::string>(**words_value, flow_json::text);
  if (!words) return Error(words.error());
  // Both members are required even when there is nothing in them: a dictionary without
  // replacements needs an empty array, not a missing key.
  auto replacements_value = flow_json::need(value, "replacements");
  if (!replacements_value) return Error(replacements_value.error());
  auto replacements = list_of<Replacement>(**replacements_value, replacement_from_json);
  if (!replacements) return Error(replacements.error());
  return Words{std::move(*words), std::move(*replacements)};
}

std::expected<std::vector<Snippet>, std::string> snippets_from_json(const Json& value) {
  return list_of<Snippet>(value, snippet_from_json);
}

std::expected<std::vector<AppStyle>, std::string> styles_from_json(const Json& value) {
  return list_of<AppStyle>(value, style_row_from_json);
}

namespace {

// Whether a desktop entry is the known app of `row`: its file is named after the app's program
// ("code.desktop", "org.kde.konsole.desktop"), or its menu name is the app's name, alone or
// followed by more words ("Telegram Desktop").
bool entry_is(const AppStyle& row, const platform::DesktopApp& app) {
  // stem drops only the last extension, so "org.kde.konsole.desktop" becomes "org.kde.konsole".
  // The part after its last dot, "konsole", is then compared with the id. Lower-casing is needed
  // because the ids in the table are lower case.
  const std::string stem = lowercase(app.path.stem().string());
  const auto dot = stem.rfind('.');
  if (stem == row.id || (dot != std::string::npos && stem.substr(dot + 1) == row.id)) return true;
  const std::string name = lowercase(app.name);
  const std::string known = lowercase(row.name);
  // The added space makes the match end at a whole word: for the name "Terminal", the entry
  // "Terminal Emulator" matches but "Terminals" does not.
  return name == known || name.starts_with(known + " ");
}

}  // namespace

std::vector<AppStyle> default_styles() {
  // Only the apps this desktop's menu offers: the table also names programs of other systems.
  const auto apps = platform::list_desktop_apps();
  std::vector<AppStyle> out;
  // Looping over the table and not over the menu keeps the table's order and adds a row once, even
  // if several menu entries match it. If the menu lists nothing, the result is empty.
  for (const AppStyle& row : known_app_name())
    if (std::any_of(apps.begin(), apps.end(), [&](const platform::DesktopApp& app) { return entry_is(row, app); }))
      out.push_back(row);
  return out;
}
