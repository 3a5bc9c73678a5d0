/*
 * Builds and recognises the hook entries of an account's settings.json and turns the file's text
 * into its installed or removed form. Both directions first strip the program's own entries, found
 * by marks in their command or url text; installing then appends a fresh set. The results are
 * FileEdits whose transforms run later, on the text the file holds by then. The marks written by
 * desired_hook_entries and those looked for by is_own_entry and is_waiter_entry must agree, or a
 * later run can't find what an earlier one wrote.
 */
#include "app/agents/claude_hooks.h"

#include <algorithm>

#include "app/foundation/translate.h"

namespace fs = std::filesystem;

// The table serves twice: install_into adds a relay for each row, and strip_own_hooks refuses a
// value that is not an array under one of these names.
const std::array<HookEvent, 14> HOOK_EVENTS = {{
    {"SessionStart", 10},
    {"SessionEnd", 10},
    {"UserPromptSubmit", 10},
    {"PreToolUse", 10},
    {"PostToolUse", 10},
    {"PostToolUseFailure", 10},
    {"PermissionRequest", 120},
    {"Notification", 10},
    {"Stop", 10},
    {"StopFailure", 10},
    {"SubagentStart", 10},
    {"SubagentStop", 10},
    {"PreCompact", 10},
    {"PostCompact", 10},
}};

namespace {

// Entries are recognised by the text under any of these keys, while desired_hook_entries writes
// only "command".
constexpr std::array<const char*, 3> kCommandKeys = {"command", "commandWindows", "command_windows"};
// Seconds; with a waiter this replaces PermissionRequest's 120 from the table.
constexpr int kBridgePermissionTimeout = 600;
// Seconds: 24 hours.
constexpr int kWaiterTimeout = 86400;

// Used for matching only, so that C:\x\ponte\hook.js is found by a search for "/ponte/hook.js";
// the stored text keeps its backslashes.
std::string slashed(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The texts of the entry's command keys, in key order.
std::vector<std::string_view> command_texts(const Json& entry) {
  // The views point into the entry's own strings, so the entry must outlive them unchanged.
  std::vector<std::string_view> out;
  if (!entry.is_object()) return out;
  for (const char* key : kCommandKeys) {
    auto it = entry.find(key);
    if (it != entry.end() && it->is_string()) out.push_back(it->get_ref<const std::string&>());
  }
  return out;
}

bool is_hook_event(std::string_view key) {
  return std::any_of(HOOK_EVENTS.begin(), HOOK_EVENTS.end(), [&](const HookEvent& e) { return e.name == key; });
}

// The waiter test comes first because a waiter's command can carry the "nubix-hook" mark too and
// would otherwise pass for a relay.
bool is_own_relay_entry(const Json& entry) {
  if (is_waiter_entry(entry)) return false;
  const auto texts = command_texts(entry);
  return std::any_of(texts.begin(), texts.end(), [](std::string_view t) { return is_own_hook_text(t); });
}

bool is_whole_number(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

}  // namespace

// The pointers lead into root: they hold only while root lives and is not changed.
std::vector<const Json*> hook_entries(const Json& root) {
  std::vector<const Json*> out;
  auto hooks = root.find("hooks");
  if (hooks == root.end() || !hooks->is_object()) return out;
  for (const auto& [key, groups] : hooks->items()) {
    if (!groups.is_array()) continue;
    for (const Json& group : groups) {
      if (!group.is_object()) continue;
      auto entries = group.find("hooks");
      if (entries == group.end() || !entries->is_array()) continue;
      for (const Json& entry : *entries) out.push_back(&entry);
    }
  }
  return out;
}

// Invalid UTF-8 is printed as the replacement character instead of making dump throw; other
// non-ASCII text stays unescaped.
std::string pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string unexpected_type_text(std::string_view what) {
  return translate("settings.json: {what} has an unexpected type — Nubix has not touched it.", {{"what", what}});
}

// With a waiter, account ".claude" and event "Stop", the relay command is the quoted program
// followed by " Stop --conta .claude"; without one it ends after "Stop".
std::vector<Json> desired_hook_entries(const HookCommands& commands, std::string_view account,
                                       std::string_view event, int timeout) {
  const bool bridge = commands.waiter.has_value();
  std::string relay = commands.relay + " " + std::string(event);
  if (bridge) relay += " --conta " + std::string(account);
  // With the bridge on, PermissionRequest goes from 120 to 600, while Stop keeps its 10.
  const int relay_timeout = bridge && event == "PermissionRequest" ? kBridgePermissionTimeout : timeout;

  std::vector<Json> out;
  Json entry = Json::object();
  entry["type"] = "command";
  entry["command"] = relay;
  entry["timeout"] = relay_timeout;
  out.push_back(std::move(entry));

  if (bridge && (event == "UserPromptSubmit" || event == "Stop")) {
    // The space before "--conta" also closes the " EsperarRecado " that is_waiter_entry looks for,
    // since the waiter command itself ends in that word.
    std::string waiter = *commands.waiter + " --conta " + std::string(account);
    // A waiter whose script is not in a "ponte" folder has nothing is_own_entry would know it by.
    // The shell comment adds the "nubix-hook" mark; without it a reinstall would leave the old
    // waiter and add another.
    if (slashed(*commands.waiter).find("/ponte/hook.js") == std::string::npos) waiter += " # nubix-hook waiter";
    Json w = Json::object();
    w["type"] = "command";
    w["command"] = waiter;
    w["timeout"] = kWaiterTimeout;
    w["asyncRewake"] = true;
    w["rewakeMessage"] = "Mensagem enviada agora pelo iPhone (app Nubix):";
    w["rewakeSummary"] = "Mensagem do iPhone (Nubix)";
    out.push_back(std::move(w));
  }
  return out;
}

bool is_own_hook_text(std::string_view text) {
  return text.find("nubix-hook") != std::string_view::npos || text.find("bravik-hook") != std::string_view::npos;
}

// One matching command text is enough. The url counts only for an entry of type "http", and a
// missing or non-string field simply fails to match.
bool is_own_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  for (std::string_view text : command_texts(entry)) {
    if (is_own_hook_text(text)) return true;
    if (slashed(text).find("/ponte/hook.js") != std::string::npos) return true;
  }
  auto type = entry.find("type");
  auto url = entry.find("url");
  return type != entry.end() && *type == "http" && url != entry.end() && url->is_string() &&
         url->get_ref<const std::string&>().find("de=bravik-ponte") != std::string::npos;
}

// Kept apart from is_own_entry because strip_own_hooks drops these entries only when remove_legacy
// asks for it.
bool is_legacy_entry(const Json& entry) {
  const auto texts = command_texts(entry);
  return std::any_of(texts.begin(), texts.end(),
                     [](std::string_view t) { return t.find("vusko-hook") != std::string_view::npos; });
}

// Being an own entry is required first, so another program's command that happens to hold the word
// is not taken for the waiter.
bool is_waiter_entry(const Json& entry) {
  if (!is_own_entry(entry)) return false;
  const auto texts = command_texts(entry);
  return std::any_of(texts.begin(), texts.end(),
                     [](std::string_view t) { return t.find(" EsperarRecado ") != std::string_view::npos; });
}

// A matcher of another type, null included, counts as a restriction and gives nullptr. The result
// points into the group.
const Json* all_matcher_hooks(const Json& group) {
  if (!group.is_object()) return nullptr;
  auto matcher = group.find("matcher");
  if (matcher != group.end() && !(matcher->is_string() && (*matcher == "" || *matcher == "*"))) return nullptr;
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return nullptr;
  return &*hooks;
}

bool json_same(const Json& a, const Json& b) {
  // Whole numbers are compared before the type check because the library stores signed and
  // unsigned ones as different types: a timeout of 10 set from an int and a 10 parsed from a file
  // would otherwise differ. 10 and 10.0 go on to the type check and fail there.
  if (is_whole_number(a) && is_whole_number(b)) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of a in b proves that both hold the same
    // keys, whatever their order.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !json_same(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::vector<std::string> upload_folders(const fs::path& home) {
  const fs::path base = home / ".nubix-ponte";
  return {(base / "fotos").string(), (base / "arquivos").string(), (base / "videos").string()};
}

// Only the ending is compared, so folders written for another home folder match too. A trailing
// slash prevents the match.
bool is_upload_folder(const Json& value) {
  if (!value.is_string()) return false;
  const std::string text = slashed(value.get_ref<const std::string&>());
  return text.ends_with("/.nubix-ponte/fotos") || text.ends_with("/.nubix-ponte/arquivos") ||
         text.ends_with("/.nubix-ponte/videos");
}

// Works on its own copy of the root and builds the new "hooks" beside the old, so an error
// part-way yields no half-stripped result.
std::expected<Json, std::string> strip_own_hooks(Json root, bool remove_legacy) {
  if (!root.is_object()) return std::unexpected(unexpected_type_text("root"));
  auto hooks_it = root.find("hooks");
  if (hooks_it == root.end()) return root;
  if (!hooks_it->is_object()) return std::unexpected(unexpected_type_text("\"hooks\""));

  const Json& old_hooks = *hooks_it;
  Json new_hooks = Json::object();
  for (const auto& [key, value] : old_hooks.items()) {
    if (!value.is_array()) {
      // Under a key that is not one of the known events, a value of another type is carried over
      // as it is.
      if (is_hook_event(key)) return std::unexpected(unexpected_type_text("hooks." + key));
      new_hooks[key] = value;
      continue;
    }
    Json groups = Json::array();
    for (const Json& group : value) {
      // An array's groups are checked under unknown event names as well: one without a "hooks"
      // array stops the whole edit, because its entries can't be judged.
      auto entries = group.is_object() ? group.find("hooks") : group.end();
      if (!group.is_object() || entries == group.end() || !entries->is_array())
        return std::unexpected(unexpected_type_text("hooks." + key + "[].hooks"));
      Json kept = Json::array();
      for (const Json& entry : *entries)
        if (!is_own_entry(entry) && !(remove_legacy && is_legacy_entry(entry))) kept.push_back(entry);
      // Nothing was removed, so the group stays whole, even one whose list was empty from the
      // start. A group that loses all its entries is dropped with its matcher; one that loses some
      // keeps its other fields.
      if (kept.size() == entries->size()) {
        groups.push_back(group);
      } else if (!kept.empty()) {
        Json changed = group;
        changed["hooks"] = std::move(kept);
        groups.push_back(std::move(changed));
      }
    }
    // An event goes only if stripping emptied it; an event that was already [] stays.
    if (!value.empty() && groups.empty()) continue;
    new_hooks[key] = std::move(groups);
  }
  // The same rule one level up: {"hooks": {}} stays, but "hooks" goes when its last event did.
  // old_hooks refers into root, so it is read here before root is changed.
  if (!old_hooks.empty() && new_hooks.empty()) {
    json_erase_swap(root, "hooks");
  } else {
    *hooks_it = std::move(new_hooks);
  }
  return root;
}

namespace {

std::expected<Json, std::string> parse_settings(const std::optional<std::string>& text) {
  return parse_config_json(text, "settings.json");
}

// Stripping before adding makes a repeated install replace the program's entries rather than
// double them. They land after the groups that were kept.
std::expected<Json, std::string> install_into(Json root, const HookCommands& commands, std::string_view account,
                                              const fs::path& home, bool remove_legacy) {
  auto stripped = strip_own_hooks(std::move(root), remove_legacy);
  if (!stripped) return stripped;
  Json out = std::move(*stripped);

  // Stripping may have just removed "hooks", or the file never had it.
  if (!out.contains("hooks")) out["hooks"] = Json::object();
  Json& hooks = out["hooks"];
  if (!hooks.is_object()) return std::unexpected(unexpected_type_text("hooks"));
  for (const HookEvent& event : HOOK_EVENTS) {
    const std::string name(event.name);
    if (!hooks.contains(name)) hooks[name] = Json::array();
    Json& groups = hooks[name];
    if (!groups.is_array()) return std::unexpected(unexpected_type_text("hooks." + name));
    // Each entry gets a group of its own without a matcher, so it applies to every tool and no
    // kept group is altered.
    for (Json& entry : desired_hook_entries(commands, account, event.name, event.timeout)) {
      Json group = Json::object();
      group["hooks"] = Json::array({std::move(entry)});
      groups.push_back(std::move(group));
    }
  }

  // The upload folders are needed only with the bridge. An install without a waiter adds none, and
  // leaves those already listed.
  if (commands.waiter) {
    if (!out.contains("permissions")) out["permissions"] = Json::object();
    Json& permissions = out["permissions"];
    if (!permissions.is_object()) return std::unexpected(unexpected_type_text("\"permissions\""));
    if (!permissions.contains("additionalDirectories")) permissions["additionalDirectories"] = Json::array();
    Json& dirs = permissions["additionalDirectories"];
    if (!dirs.is_array()) return std::unexpected(unexpected_type_text("\"permissions.additionalDirectories\""));
    for (const std::string& folder : upload_folders(home)) {
      // Exact comparison keeps a second install from listing a folder twice: if "fotos" is there,
      // only "arquivos" and "videos" are appended.
      const bool present = std::any_of(dirs.begin(), dirs.end(), [&](const Json& d) { return d == folder; });
      if (!present) dirs.push_back(folder);
    }
  }
  return out;
}

// Legacy entries stay on removal, as false is passed to the strip. Permissions of an unexpected
// type are passed over here, where install_into would report them.
std::expected<Json, std::string> remove_from(Json root) {
  auto stripped = strip_own_hooks(std::move(root), false);
  if (!stripped) return stripped;
  Json out = std::move(*stripped);
  auto permissions = out.find("permissions");
  if (permissions == out.end() || !permissions->is_object()) return out;
  auto dirs = permissions->find("additionalDirectories");
  if (dirs == permissions->end() || !dirs->is_array()) return out;
  Json kept = Json::array();
  for (const Json& d : *dirs)
    if (!is_upload_folder(d)) kept.push_back(d);
  // Leaving here when nothing was taken out also keeps a list that was already empty.
  if (kept.size() == dirs->size()) return out;
  // Emptied containers go from the inside out: first the list, then "permissions" if the list was
  // all it held.
  if (kept.empty()) {
    json_erase_swap(*permissions, "additionalDirectories");
    if (permissions->empty()) json_erase_swap(out, "permissions");
  } else {
    *dirs = std::move(kept);
  }
  return out;
}

}  // namespace

// remove_legacy has an effect only when installing. Any failure to parse or change comes back as
// the error, with no new text.
std::expected<EditOutcome, std::string> hook_plan_transform(const std::optional<std::string>& text,
                                                            const HookCommands& commands, std::string_view account,
                                                            const fs::path& home, bool install, bool remove_legacy) {
  auto root = parse_settings(text);
  if (!root) return std::unexpected(root.error());
  // Printing the old text the same way as the new keeps mere formatting differences out of a
  // comparison of the two.
  std::string old_side = text ? pretty_json(*root) : std::string();
  auto changed = install ? install_into(*root, commands, account, home, remove_legacy) : remove_from(*root);
  if (!changed) return std::unexpected(changed.error());
  return EditOutcome{std::move(old_side), pretty_json(*changed) + "\n"};
}

std::vector<FileEdit> settings_json_write(const fs::path& home, const fs::path& settings, std::string_view account,
                                          const HookCommands& commands, bool install, bool remove_legacy) {
  // The transform runs after this function has returned, so it holds copies; the account view in
  // particular is turned into a string.
  FileEdit edit{settings, [home, commands, account = std::string(account), install,
                           remove_legacy](const std::optional<std::string>& current)
                              -> std::expected<EditOutcome, std::string> {
                  // hook_plan_transform gives a text whenever it succeeds, so removal from a
                  // missing file is answered here, or it would produce one.
                  if (!current && !install) return EditOutcome{"", std::nullopt};
                  return hook_plan_transform(current, commands, account, home, install, remove_legacy);
                }};
  return {std::move(edit)};
}

FileEdit waiter_upgrade_edit(const FileEdit& install_edit, const fs::path& home,
                             std::shared_ptr<bool> full_install_ran) {
  // The install's transform is copied, so the new edit does not depend on install_edit staying
  // alive.
  EditTransform full = install_edit.transform;
  const std::vector<std::string> folders = upload_folders(home);
  return FileEdit{install_edit.path,
                  [full, folders, full_install_ran](
                      const std::optional<std::string>& current) -> std::expected<EditOutcome, std::string> {
                    auto root = parse_settings(current);
                    if (!root) return std::unexpected(root.error());
                    // A relay shows that the account was installed at some time; the waiter shows
                    // that the bridge part is still there.
                    bool relay = false, waiter = false;
                    for (const Json* entry : hook_entries(*root)) {
                      if (is_waiter_entry(*entry))
                        waiter = true;
                      else if (is_own_relay_entry(*entry))
                        relay = true;
                    }
                    // No relay means not installed, and the file is left alone. A relay without a
                    // waiter is incomplete; with both, the upload folders decide.
                    bool complete = !relay || waiter;
                    if (relay && complete) {
                      // Stays null when the list is absent or of another type; each folder then
                      // counts as missing and the full install runs.
                      const Json* dirs = nullptr;
                      if (auto p = root->find("permissions"); p != root->end() && p->is_object())
                        if (auto d = p->find("additionalDirectories"); d != p->end() && d->is_array()) dirs = &*d;
                      for (const std::string& folder : folders) {
                        const bool present =
                            dirs && std::any_of(dirs->begin(), dirs->end(), [&](const Json& d) { return d == folder; });
                        if (!present) complete = false;
                      }
                    }
                    // The text is handed back exactly as read, not re-printed, so a complete file
                    // keeps its formatting; a missing file stays missing.
                    if (complete) return EditOutcome{current.value_or(""), current};
                    // Set before the call, so it is true even when the full install returns an
                    // error.
                    if (full_install_ran) *full_install_ran = true;
                    return full(current);
                  }};
}
