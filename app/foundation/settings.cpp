/*
 * Converts the settings record to and from JSON. for_each_field walks a record's members;
 * record_to_value and read_record pass each one to the to_value or read overload for its type, and
 * nested records come back through the same two templates. Reading builds a local copy and assigns
 * it to the output only once everything fits, so a failed read leaves the target as it was and
 * returns a text naming the offending member. Nothing here holds state or touches a file, and
 * values are checked for type, not range.
 */
#include "app/foundation/settings.h"

#include <cmath>

namespace {

// The one list of fields: name and member, in file order. Readers, writers and the positional
// form all walk it, so the order cannot drift between them.
template <class S, class F>
void for_each_field(S& s, F&& f)
  requires std::is_same_v<std::remove_const_t<S>, Settings>
{
  // The quoted name is the JSON key. Renaming one makes the old key unknown, so it is ignored on
  // reading and the member falls back to its default. Inserting or moving a line shifts the
  // meaning of every later element in the positional array form, so only appending keeps older
  // arrays readable.
  f("soundEnabled", s.soundEnabled);
  f("soundVolume", s.soundVolume);
  f("autoCloseInterval", s.autoCloseInterval);
  f("openOnHover", s.openOnHover);
  f("absenceInterval", s.absenceInterval);
  f("activeIntegrations", s.activeIntegrations);
  f("mainPill", s.mainPill);
  f("screen", s.screen);
  f("side", s.side);
  f("sideY", s.sideY);
  f("sideX", s.sideX);
  f("autostart", s.autostart);
  f("hooksInstalled", s.hooksInstalled);
  f("hooksNewAccounts", s.hooksNewAccounts);
  f("ponteDir", s.ponteDir);
  f("nodePath", s.nodePath);
  f("vscodePath", s.vscodePath);
  f("model", s.model);
  f("showPlanInDodad", s.showPlanInDodad);
  f("planRelayInstalled", s.planRelayInstalled);
  f("showCodexPlanInDodad", s.showCodexPlanInDodad);
  f("chatProvider", s.chatProvider);
  f("chatModels", s.chatModels);
  f("ollamaUrl", s.ollamaUrl);
  f("lmstudioUrl", s.lmstudioUrl);
  f("customUrl", s.customUrl);
  f("shortcuts", s.shortcuts);
  f("mochiOutfit", s.mochiOutfit);
  f("pillColors", s.pillColors);
  f("language", s.language);
  f("desktopMochi", s.desktopMochi);
  f("phoneLink", s.phoneLink);
  f("phoneChat", s.phoneChat);
  f("phoneChatModels", s.phoneChatModels);
  f("phoneDetails", s.phoneDetails);
  f("phoneAnswers", s.phoneAnswers);
  f("phoneDiffs", s.phoneDiffs);
  f("phoneUsage", s.phoneUsage);
  f("phoneRecap", s.phoneRecap);
  f("phoneServices", s.phoneServices);
  f("phoneRelay", s.phoneRelay);
  f("phoneRelayUrl", s.phoneRelayUrl);
  f("showClock", s.showClock);
}

// S deduces as const when writing and non-const when reading, so one list serves both; the
// requires clause strips the const and picks the overload by record type.
template <class S, class F>
void for_each_field(S& b, F&& f)
  requires std::is_same_v<std::remove_const_t<S>, Binding>
{
  f("keys", b.keys);
  f("enabled", b.enabled);
}

template <class S, class F>
void for_each_field(S& p, F&& f)
  requires std::is_same_v<std::remove_const_t<S>, DesktopMochiPref>
{
  f("onDesktop", p.onDesktop);
  f("spot", p.spot);
}

using ReadResult = std::expected<void, std::string>;

// Gives texts such as "soundVolume: expected a number, got string"; the last word is the JSON
// library's own name for the type found.
std::string type_error(const std::string& key, const char* expected, const Json& got) {
  return key + ": expected " + expected + ", got " + std::string(got.type_name());
}

// ---- writing

Json to_value(bool v) { return v; }
// JSON has no NaN or infinity, so a non-finite number becomes null.
Json to_value(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json to_value(const std::string& v) { return v; }
Json to_value(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}
Json to_value(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}
// An unset optional is written as an explicit null instead of being left out, and the matching
// read turns null back into unset.
Json to_value(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }
Json to_value(const DesktopSpot& s) {
  Json out = Json::object();
  out["x"] = to_value(s.x);
  out["y"] = to_value(s.y);
  out["space"] = s.space;
  return out;
}
Json to_value(const std::optional<DesktopSpot>& v) { return v ? to_value(*v) : Json(nullptr); }

// Declared ahead because the nested-record overloads below call it. Its body has to follow all
// to_value overloads: for plain types such as bool, a template finds only the overloads declared
// before its definition.
template <class R>
Json record_to_value(const R& r);

Json to_value(const Binding& b) { return record_to_value(b); }
Json to_value(const DesktopMochiPref& p) { return record_to_value(p); }
Json to_value(const std::map<std::string, Binding>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = to_value(v);
  return out;
}

template <class R>
Json record_to_value(const R& r) {
  Json out = Json::object();
  // The field's type selects the overload, so a member of a new type needs both a to_value and a
  // read. Every listed member is written, even one still at its default.
  for_each_field(r, [&](const char* name, const auto& field) { out[name] = to_value(field); });
  return out;
}

// ---- reading

ReadResult read(const std::string& key, const Json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(type_error(key, "a boolean", v));
  out = v.get<bool>();
  return {};
}
ReadResult read(const std::string& key, const Json& v, double& out) {
  // Integers count as numbers too, so 1 reads as 1.0; a boolean or a numeric text is refused.
  if (!v.is_number()) return std::unexpected(type_error(key, "a number", v));
  out = v.get<double>();
  return {};
}
ReadResult read(const std::string& key, const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(type_error(key, "a text", v));
  out = v.get<std::string>();
  return {};
}
ReadResult read(const std::string& key, const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(type_error(key, "a list of texts", v));
  std::vector<std::string> list;
  for (const auto& e : v) {
    // One wrong element refuses the whole list. The message carries the list's key and the
    // element's type, but not its position: ["a", 1] ends in "expected a list of texts, got
    // number".
    if (!e.is_string()) return std::unexpected(type_error(key, "a list of texts", e));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}
ReadResult read(const std::string& key, const Json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return std::unexpected(type_error(key, "a map of texts", v));
  std::map<std::string, std::string> map;
  for (const auto& [k, e] : v.items()) {
    // Here the entry's own key joins the path, so a bad entry "b" under "a" is reported as "a.b".
    if (!e.is_string()) return std::unexpected(type_error(key + "." + k, "a text", e));
    map[k] = e.get<std::string>();
  }
  out = std::move(map);
  return {};
}
ReadResult read(const std::string& key, const Json& v, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_boolean()) return std::unexpected(type_error(key, "null or a boolean", v));
  out = v.get<bool>();
  return {};
}
ReadResult read(const std::string& key, const Json& v, DesktopSpot& out) {
  DesktopSpot spot;
  if (v.is_array()) {
    // The positional form must be complete, unlike a record's array, which may stop early.
    if (v.size() != 3)
      return std::unexpected(key + ": expected 3 elements (x, y, space), got " + std::to_string(v.size()));
    if (auto r = read(key + ".x", v[0], spot.x); !r) return r;
    if (auto r = read(key + ".y", v[1], spot.y); !r) return r;
    if (auto r = read(key + ".space", v[2], spot.space); !r) return r;
    out = std::move(spot);
    return {};
  }
  if (!v.is_object()) return std::unexpected(type_error(key, "a spot object", v));
  // Known members are checked where they stand; the missing ones afterwards in the order x, y, space.
  bool seen[3] = {false, false, false};
  for (const auto& [k, e] : v.items()) {
    // Starts out as success, so a member with an unknown name passes and is ignored.
    ReadResult r;
    if (k == "x") {
      r = read(key + ".x", e, spot.x);
      seen[0] = true;
    } else if (k == "y") {
      r = read(key + ".y", e, spot.y);
      seen[1] = true;
    } else if (k == "space") {
      r = read(key + ".space", e, spot.space);
      seen[2] = true;
    }
    if (!r) return r;
  }
  static const char* const names[3] = {"x", "y", "space"};
  // A spot has no usable partial form: a missing member is an error here, whereas read_record
  // would keep the default.
  for (int i = 0; i < 3; ++i)
    if (!seen[i]) return std::unexpected(key + ": missing field `" + names[i] + "`");
  out = std::move(spot);
  return {};
}
ReadResult read(const std::string& key, const Json& v, std::optional<DesktopSpot>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  DesktopSpot spot;
  if (auto r = read(key, v, spot); !r) return r;
  out = std::move(spot);
  return {};
}

template <class R>
ReadResult read_record(const std::string& key, const Json& v, R& out, const char* what);

ReadResult read(const std::string& key, const Json& v, Binding& out) {
  return read_record(key, v, out, "a shortcut binding");
}
ReadResult read(const std::string& key, const Json& v, DesktopMochiPref& out) {
  return read_record(key, v, out, "a desktop pet record");
}
ReadResult read(const std::string& key, const Json& v, std::map<std::string, Binding>& out) {
  if (!v.is_object()) return std::unexpected(type_error(key, "a map of shortcut bindings", v));
  std::map<std::string, Binding> map;
  for (const auto& [k, e] : v.items()) {
    // Each entry starts from a default Binding, so members it omits come from the type, not from
    // an entry already in out under that name.
    Binding b;
    if (auto r = read(key + "." + k, e, b); !r) return r;
    map[k] = std::move(b);
  }
  // Replaces the whole map rather than merging: entries that out held and the JSON lacks are gone.
  out = std::move(map);
  return {};
}

template <class R>
size_t field_count() {
  // Counts by walking a default record, so the limit follows the field list; for Binding it is 2,
  // and an array of three elements is refused.
  size_t n = 0;
  R r;
  for_each_field(r, [&](const char*, auto&) { ++n; });
  return n;
}

// Reads into a fresh default record (absent members keep their defaults) and hands it over only
// when every present member fits.
template <class R>
ReadResult read_record(const std::string& key, const Json& v, R& out, const char* what) {
  // The empty key marks the top-level record: its members are reported as plain "side", while
  // those of a nested record "a" become "a.keys".
  const std::string prefix = key.empty() ? "" : key + ".";
  R r{};
  if (v.is_array()) {
    const size_t max = field_count<R>();
    if (v.size() > max)
      return std::unexpected((key.empty() ? std::string("settings") : key) + ": expected at most " +
                             std::to_string(max) + " elements, got " + std::to_string(v.size()));
    size_t i = 0;
    ReadResult result;
    for_each_field(r, [&](const char* name, auto& field) {
      // The walk can't be broken off, so once a read has failed the remaining fields are skipped
      // to preserve the first error. i still advances for every field, keeping position and field
      // in step: for a Binding given one element, keys is read and enabled keeps its default.
      if (result && i < v.size()) result = read(prefix + name, v[i], field);
      ++i;
    });
    if (!result) return result;
    out = std::move(r);
    return {};
  }
  if (!v.is_object()) return std::unexpected(type_error(key.empty() ? "settings" : key, what, v));
  // Goes through the JSON's members rather than the record's fields, so the first misfit in the
  // JSON's order is the one reported. A name that matches no field leaves result a success and is
  // dropped, so it won't reappear when the record is written.
  for (const auto& [k, e] : v.items()) {
    ReadResult result;
    for_each_field(r, [&](const char* name, auto& field) {
      if (k == name) result = read(prefix + name, e, field);
    });
    if (!result) return result;
  }
  out = std::move(r);
  return {};
}

}  // namespace

Settings default_settings() { return Settings{}; }

std::expected<Settings, std::string> settings_from_value(const Json& value) {
  Settings s;
  // Both {} and [] give the defaults, while null fails with "settings: expected a settings object,
  // got null".
  if (auto r = read_record("", value, s, "a settings object"); !r) return std::unexpected(r.error());
  return s;
}

std::expected<Settings, std::string> settings_from_file(Json value) { return settings_from_value(value); }

Json settings_to_value(const Settings& settings) { return record_to_value(settings); }

// Appends to out without clearing it, so a caller can put text in front. The output is compact,
// with non-ASCII characters written as they are.
void serialize_settings(const Settings& settings, std::string& out) {
  // Texts of a record read from JSON are valid UTF-8; one built in code with broken bytes is
  // written with replacement characters rather than failing the broadcast.
  out += settings_to_value(settings).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<std::string, std::string> settings_pretty_text(const Settings& settings) {
  try {
    // This dump uses the library's strict default and throws on broken UTF-8. The catch turns that
    // into an error, so the caller never receives silently altered text, as serialize_settings
    // would give.
    return settings_to_value(settings).dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("invalid data: ") + e.what());
  }
}
