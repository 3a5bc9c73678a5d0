/*
 * Keeps the weekly recap history in memory behind one mutex and mirrors it to recap.json.
 * load_recap reads, checks and prunes the file, and manage_recap_store then installs the result;
 * until that happens the page commands answer with an error. Those commands go through on_store
 * and with_recap_store, so a change and its save happen under the same lock. A failed save leaves
 * the change in memory and sets unsaved, which flush_recap uses to try again. A file that cannot
 * be used is renamed rather than deleted.
 */
#include "app/agents/recap_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <vector>

#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/util.h"
#include "platform/process.h"
#include "platform/read_file.h"
#include "platform/save_file.h"

namespace {

// An empty store means that nothing is loaded; the mutex guards both that state and the content.
struct ManagedStore {
  std::mutex mutex;
  std::optional<recap::Store> store;
};

// A local static is built on first use, and C++ makes that safe when several threads arrive
// together.
ManagedStore& managed() {
  static ManagedStore state;
  return state;
}

// A sibling whose name replaces the extension "json" with "json" + suffix (recap.json -> recap.json<suffix>).
std::filesystem::path sibling_with(const std::filesystem::path& path, const std::string& suffix) {
  std::filesystem::path p = path;
  p.replace_extension(".json" + suffix);
  return p;
}

// Duplicate members anywhere in the document make it unusable; nlohmann keeps the last silently.
std::expected<Json, std::string> parse_strict(const std::string& text) {
  return read_json(text, {.refuse_duplicates = true});
}

// The need_ helpers return an error naming the key; it travels up through parse_recap_history and
// ends in unusable in load_recap.
std::expected<std::string, std::string> need_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(std::string("missing \"") + key + "\"");
  if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}

std::expected<int64_t, std::string> need_i64(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(std::string("missing \"") + key + "\"");
  // nlohmann reports unsigned numbers as integers too, and its parser stores non-negative ones as
  // unsigned. So -5 is taken here, 5 by the next test, and 9223372036854775808, one above the
  // int64_t maximum, by neither. A number written as 5.0 is a float and is refused.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(it->get<uint64_t>());
  return std::unexpected(std::string("\"") + key + "\" is not a 64-bit integer");
}

std::expected<uint32_t, std::string> need_u32(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(std::string("missing \"") + key + "\"");
  if (it->is_number_unsigned() && it->get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(it->get<uint64_t>());
  // A non-negative value may also be held as signed when the Json was built in code instead of
  // parsed; -1 and 4294967296 are refused either way.
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= UINT32_MAX)
    return static_cast<uint32_t>(it->get<int64_t>());
  return std::unexpected(std::string("\"") + key + "\" is not a 32-bit unsigned integer");
}

// Every field is required, and one bad turn makes the whole document unusable. Members with other
// names are ignored and do not come back on the next save.
std::expected<recap::Turn, std::string> parse_turn(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("a turn is not an object"));
  recap::Turn t;
  auto agent = need_text(j, "agent");
  if (!agent) return std::unexpected(agent.error());
  auto project = need_text(j, "project");
  if (!project) return std::unexpected(project.error());
  auto start = need_i64(j, "start");
  if (!start) return std::unexpected(start.error());
  auto end = need_i64(j, "end");
  if (!end) return std::unexpected(end.error());
  t.agent = *agent;
  t.project = *project;
  t.start = *start;
  t.end = *end;
  // Each key is paired with the address of its field in t, so one loop can check and fill all the
  // counts. A new count needs a line here and one in recap_turn_json.
  const std::pair<const char*, uint32_t*> counts[] = {{"filesChanged", &t.files_changed}, {"linesAdded", &t.lines_added},
                                                      {"linesRemoved", &t.lines_removed}, {"commandsRun", &t.commands_run},
                                                      {"questions", &t.questions}};
  for (const auto& [key, field] : counts) {
    auto v = need_u32(j, key);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  return t;
}

std::expected<recap::Decision, std::string> parse_decision(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("a decision is not an object"));
  auto agent = need_text(j, "agent");
  if (!agent) return std::unexpected(agent.error());
  auto date = need_i64(j, "date");
  if (!date) return std::unexpected(date.error());
  auto decision = need_text(j, "decision");
  if (!decision) return std::unexpected(decision.error());
  return recap::Decision{*agent, *date, *decision};
}

// Unlike in a turn, a missing member is fine and keeps the default from recap::Prefs; a member of
// the wrong type still fails the document.
std::expected<recap::Prefs, std::string> parse_prefs(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("\"prefs\" is not an object"));
  recap::Prefs p;
  if (auto it = j.find("enabled"); it != j.end()) {
    if (!it->is_boolean()) return std::unexpected(std::string("\"enabled\" is not a boolean"));
    p.enabled = it->get<bool>();
  }
  if (auto it = j.find("hideProjects"); it != j.end()) {
    if (!it->is_boolean()) return std::unexpected(std::string("\"hideProjects\" is not a boolean"));
    p.hide_projects = it->get<bool>();
  }
  if (auto it = j.find("lastShownWeek"); it != j.end()) {
    if (!it->is_string()) return std::unexpected(std::string("\"lastShownWeek\" is not a text"));
    p.last_shown_week = it->get<std::string>();
  }
  return p;
}

// Drops the oldest records above kMaxRecords. At three too many, the sort puts the three smallest
// keys in front and the erase removes them. The sort is stable, so among equal keys the earlier
// entry goes first. At or below the limit the order is left as it was.
template <class T, class Key>
void keep_newest(std::vector<T>& records, Key key) {
  if (records.size() <= recap::kMaxRecords) return;
  std::stable_sort(records.begin(), records.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - recap::kMaxRecords));
}

}  // namespace

// All or nothing: the first error discards what was read so far. A missing section is no error, so
// "{}" gives a store with default values.
std::expected<recap::Store, std::string> parse_recap_history(const std::string& text) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("not a JSON object"));
  recap::Store store;
  if (auto it = doc->find("schemaVersion"); it != doc->end()) {
    auto v = need_u32(*doc, "schemaVersion");
    if (!v) return std::unexpected(v.error());
    store.schema_version = *v;
  }
  if (auto it = doc->find("turns"); it != doc->end()) {
    if (!it->is_array()) return std::unexpected(std::string("\"turns\" is not a list"));
    for (const auto& j : *it) {
      auto t = parse_turn(j);
      if (!t) return std::unexpected(t.error());
      store.turns.push_back(std::move(*t));
    }
  }
  if (auto it = doc->find("decisions"); it != doc->end()) {
    if (!it->is_array()) return std::unexpected(std::string("\"decisions\" is not a list"));
    for (const auto& j : *it) {
      auto d = parse_decision(j);
      if (!d) return std::unexpected(d.error());
      store.decisions.push_back(std::move(*d));
    }
  }
  if (auto it = doc->find("prefs"); it != doc->end()) {
    auto p = parse_prefs(*it);
    if (!p) return std::unexpected(p.error());
    store.prefs = std::move(*p);
  }
  return store;
}

// The keys must stay the same as in parse_turn: a renamed one would make the next load refuse the
// file just written. recap_history sends this same form to the page.
Json recap_turn_json(const recap::Turn& t) {
  Json j = Json::object();
  j["agent"] = t.agent;
  j["project"] = t.project;
  j["start"] = t.start;
  j["end"] = t.end;
  j["filesChanged"] = t.files_changed;
  j["linesAdded"] = t.lines_added;
  j["linesRemoved"] = t.lines_removed;
  j["commandsRun"] = t.commands_run;
  j["questions"] = t.questions;
  return j;
}

// Same pairing as for turns, here with parse_decision.
Json recap_decision_json(const recap::Decision& d) {
  Json j = Json::object();
  j["agent"] = d.agent;
  j["date"] = d.date;
  j["decision"] = d.decision;
  return j;
}

Json recap_prefs_json(const recap::Prefs& p) {
  Json j = Json::object();
  j["enabled"] = p.enabled;
  j["hideProjects"] = p.hide_projects;
  j["lastShownWeek"] = p.last_shown_week;
  return j;
}

// Only the version, turns, decisions and prefs are written; tallies, approval_agents and
// last_saved_image last no longer than the store in memory.
std::string recap_history_text(const recap::Store& store) {
  Json j = Json::object();
  j["schemaVersion"] = store.schema_version;
  Json turns = Json::array();
  for (const auto& t : store.turns) turns.push_back(recap_turn_json(t));
  Json decisions = Json::array();
  for (const auto& d : store.decisions) decisions.push_back(recap_decision_json(d));
  j["turns"] = std::move(turns);
  j["decisions"] = std::move(decisions);
  j["prefs"] = recap_prefs_json(store.prefs);
  // -1 puts everything on one line. The replace handler swaps invalid UTF-8 for the replacement
  // character; the default handler would throw, and one odd project name would then block saving.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Moves recap.json aside as recap.json.corrupt-YYYYMMDD-HHMMSS; the error text when it cannot.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path) {
  const std::filesystem::path aside = sibling_with(path, ".corrupt-" + local_time_text(kFileStampFormat));
  std::error_code ec;
  // The new name is in the same folder, so this is a plain rename without copying and works even
  // when the content cannot be read.
  std::filesystem::rename(path, aside, ec);
  if (ec) return std::unexpected(ec.message());
  return aside;
}

}  // namespace

// A missing file is the normal first start and gives an empty store without a log line. The
// returned store is not shared yet; manage_recap_store does that.
recap::Store load_recap(int64_t now) {
  const std::filesystem::path path = local_data_dir() / "recap.json";
  recap::Store store;
  std::optional<std::string> unusable;  // why the file cannot be used
  bool unreadable = false;

  // Not waited for and not read past its limit: a FIFO or a device in its place is unreadable.
  auto text = platform::read_regular_file(path, recap::kMaxFileBytes);
  if (!text) {
    // The file is there but over the limit, so it is treated like content that does not parse.
    if (text.error().fault == platform::ReadFault::too_large) {
      unusable = "larger than 16 MiB";
    } else if (text.error().fault != platform::ReadFault::missing) {
      app_log("can't read " + path.string() + ": " + text.error().error);
      unreadable = true;
    }
  } else if (auto parsed = parse_recap_history(*text)) {
    store = std::move(*parsed);
  } else {
    unusable = parsed.error();
  }

  if (unusable || unreadable) {
    // A file that could not be read may still hold weeks of history (a passing EACCES, EIO or
    // EMFILE): it goes aside like an unusable one, and while it cannot be moved no save replaces it.
    auto aside = set_aside(path);
    if (!aside) {
      app_log(path.string() + ", was not usable and could not be set aside: " + aside.error());
      store = recap::Store{};
      // Set only when the content could not be read; save_recap then refuses to write over the
      // file until it has been moved.
      store.keep_existing = unreadable;
    } else {
      app_log(path.string() + " was not usable — kept as " + aside->string());
      store = recap::Store{};
    }
  }
  // Set after the branches above because assigning a fresh Store would wipe it.
  store.path = path;
  // Works on memory only; the file keeps the old records until the next save.
  prune_recap(store, now);
  return store;
}

// Age is applied first, the count limit second, so expired records do not take the place of newer
// ones. A record exactly at the cutoff stays: were kKeepSeconds 300 and now 1000, a start of 700
// is kept and 699 goes. The caller has to save.
void prune_recap(recap::Store& store, int64_t now) {
  const int64_t cutoff = now - recap::kKeepSeconds;
  std::erase_if(store.turns, [&](const recap::Turn& t) { return t.start < cutoff; });
  std::erase_if(store.decisions, [&](const recap::Decision& d) { return d.date < cutoff; });
  keep_newest(store.turns, [](const recap::Turn& t) { return t.start; });
  keep_newest(store.decisions, [](const recap::Decision& d) { return d.date; });
}

// Takes the store by non-const reference because the outcome is recorded in it. For a managed
// store, call it inside with_recap_store, since it takes no lock itself.
std::expected<void, std::string> save_recap(recap::Store& store) {
  std::error_code ec;
  // Every failure leaves through here, so each one is logged, marked unsaved for flush_recap and
  // returned with the same text.
  auto fail = [&](const std::string& error) -> std::expected<void, std::string> {
    const std::string line = "could not save the weekly recap history: " + error;
    app_log(line);
    store.unsaved = true;
    return std::unexpected(line);
  };
  if (store.keep_existing) {
    // The file that could not be read at start is still in the way: one more try to set it aside.
    if (std::filesystem::symlink_status(store.path, ec).type() != std::filesystem::file_type::not_found) {
      // The check above looks at the path itself and not at a link's target, so a dangling link
      // also counts as in the way and is moved.
      auto aside = set_aside(store.path);
      if (!aside) return fail(store.path.string() + " could not be read and is kept: " + aside.error());
      app_log(store.path.string() + " was not usable — kept as " + aside->string());
    }
    // The path is free now, so later saves skip this step.
    store.keep_existing = false;
    // Asking about a missing path can leave an error code behind although that is the good case
    // here.
    ec.clear();
  }
  // A bare file name has no parent, and creating an empty path would fail. The error code decides,
  // because create_directories also returns false when the folder already exists.
  if (store.path.has_parent_path()) {
    std::filesystem::create_directories(store.path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  // Mode 0600 limits the history, which names projects, to its owner.
  if (auto saved = platform::replace_file(store.path, recap_history_text(store), 0600, platform::Durability::on_disk); !saved)
    return fail(saved.error());
  store.unsaved = false;
  return {};
}

void manage_recap_store(recap::Store store) {
  auto& m = managed();
  std::lock_guard lock(m.mutex);
  m.store = std::move(store);
}

// Writes nothing, so flush_recap has to run before it if a failed save is still to be retried.
// Afterwards with_recap_store returns false.
void unmanage_recap_store() {
  auto& m = managed();
  std::lock_guard lock(m.mutex);
  m.store.reset();
}

// Runs fn while holding the mutex, or returns false without calling it when no store is loaded.
// The mutex is not recursive, so fn must not call anything that comes back here, such as the page
// commands or flush_recap. The reference must not be kept after fn returns.
bool with_recap_store(const std::function<void(recap::Store&)>& fn) {
  auto& m = managed();
  std::lock_guard lock(m.mutex);
  if (!m.store) return false;
  fn(*m.store);
  return true;
}

// Does nothing unless unsaved is set. The result can be dropped because save_recap logs its own
// failures and keeps the flag.
void flush_recap() {
  with_recap_store([](recap::Store& store) {
    if (store.unsaved) save_recap(store);
  });
}

// Checks the shape only: ten characters, dashes at positions 4 and 7, digits elsewhere.
// "2026-12-14" passes, "2026-1-14" is too short, and a month of 13 is not noticed.
bool is_recap_week(const std::string& week) {
  if (week.size() != 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? week[i] != '-' : (week[i] < '0' || week[i] > '9')) return false;
  }
  return true;
}

namespace {
const char* kNotLoaded = "the weekly recap is not loaded";

// Lets fn return either a plain Json or an expected and turns an unloaded store into an error for
// the page. A save made by fn runs under the lock, so other users of the store wait for the disk.
template <class F>
std::expected<Json, std::string> on_store(F&& fn) {
  std::expected<Json, std::string> result;
  if (!with_recap_store([&](recap::Store& store) { result = fn(store); })) return std::unexpected(std::string(kNotLoaded));
  return result;
}

// A change the page asked for stays in memory when its save fails (flush_recap tries again at the
// end), but the page hears of the failure instead of a success.
std::expected<Json, std::string> saved_or_error(recap::Store& store) {
  if (auto saved = save_recap(store); !saved) return std::unexpected(saved.error());
  return Json(nullptr);
}
}  // namespace

// Both lists include records exactly at since. The answer is a copy built under the lock, so later
// changes to the store do not affect it.
std::expected<Json, std::string> recap_history(int64_t since) {
  return on_store([&](recap::Store& store) {
    Json turns = Json::array();
    for (const auto& t : store.turns)
      if (t.start >= since) turns.push_back(recap_turn_json(t));
    Json decisions = Json::array();
    for (const auto& d : store.decisions)
      if (d.date >= since) decisions.push_back(recap_decision_json(d));
    Json j = Json::object();
    j["turns"] = std::move(turns);
    j["decisions"] = std::move(decisions);
    j["prefs"] = recap_prefs_json(store.prefs);
    return j;
  });
}

std::expected<Json, std::string> recap_prefs() {
  return on_store([](recap::Store& store) { return recap_prefs_json(store.prefs); });
}

// Switching off also drops tallies and approval_agents, so nothing half counted carries over to a
// later switch on. Recorded turns and decisions stay; recap_clear removes those.
std::expected<Json, std::string> recap_set_enabled(bool enabled) {
  return on_store([&](recap::Store& store) {
    store.prefs.enabled = enabled;
    if (!enabled) {
      store.tallies.clear();
      store.approval_agents.clear();
    }
    return saved_or_error(store);
  });
}

// Only the setting changes: recap_history sends each turn's project either way, along with this
// flag.
std::expected<Json, std::string> recap_set_hide_projects(bool hide) {
  return on_store([&](recap::Store& store) {
    store.prefs.hide_projects = hide;
    return saved_or_error(store);
  });
}

std::expected<Json, std::string> recap_mark_shown(const std::string& week) {
  return on_store([&](recap::Store& store) {
    // A malformed week is ignored and answered like a success, so it never gets into the file. The
    // return type is spelled out because both returns of the lambda must have the same type.
    if (!is_recap_week(week)) return std::expected<Json, std::string>(Json(nullptr));
    store.prefs.last_shown_week = week;
    return saved_or_error(store);
  });
}

// The prefs survive, last_shown_week included. Saving at once empties the file too; if that fails,
// the old records stay on disk until a later save succeeds.
std::expected<Json, std::string> recap_clear() {
  return on_store([](recap::Store& store) {
    store.turns.clear();
    store.decisions.clear();
    store.tallies.clear();
    return saved_or_error(store);
  });
}
