#pragma once
// The user's three small lists: the dictionary (words.json), snippets (snippets.json) and the
// per-application styles (styles.json). One reader per record serves both the file and the page
// command argument: unknown keys are ignored, a missing required key, a wrong JSON type or an
// unknown style refuses the whole value, and replacements and snippets without an id get a new one.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/flow/prefs.h"
#include "app/foundation/json.h"

struct Replacement {
  std::string id;
  std::string from;
  std::string to;
  bool operator==(const Replacement&) const = default;
};

struct Words {
  std::vector<std::string> words;
  std::vector<Replacement> replacements;
  bool operator==(const Words&) const = default;
};

struct Snippet {
  std::string id;
  std::string trigger;
  std::string text;
  bool operator==(const Snippet&) const = default;
};

struct AppStyle {
  std::string id;    // the application's lower-case executable stem
  std::string name;  // display name
  Style style = Style::natural;
  bool operator==(const AppStyle&) const = default;
};

Json words_json(const Words& words);
Json snippets_json(const std::vector<Snippet>& snippets);
Json styles_json(const std::vector<AppStyle>& styles);

std::expected<Words, std::string> words_from_json(const Json& value);
std::expected<std::vector<Snippet>, std::string> snippets_from_json(const Json& value);
std::expected<std::vector<AppStyle>, std::string> styles_from_json(const Json& value);

// The styles used when styles.json is missing or unreadable: the rows of the known-application
// table whose app the desktop menu offers (platform::list_desktop_apps).
std::vector<AppStyle> default_styles();
