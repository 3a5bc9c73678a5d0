#pragma once
// The weekly recap store: finished turns of agent work and approval decisions, kept in recap.json
// (compact) in the local product folder, plus the in-memory tallies of turns still running.
// One process-wide `Store` behind one lock; every reader and writer goes through with_recap_store.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/foundation/json.h"

namespace recap {

struct Turn {
  std::string agent;
  std::string project;
  int64_t start = 0;
  int64_t end = 0;
  uint32_t files_changed = 0;
  uint32_t lines_added = 0;
  uint32_t lines_removed = 0;
  uint32_t commands_run = 0;
  uint32_t questions = 0;
};

struct Decision {
  std::string agent;
  int64_t date = 0;
  std::string decision;  // "allow" or "deny"
};

struct Prefs {
  bool enabled = true;
  bool hide_projects = false;
  std::string last_shown_week;  // "YYYY-MM-DD" or empty
};

// A turn still running (memory only).
struct SessionTally {
  std::string agent;
  std::string project;
  std::set<std::string> files;
  int64_t start = 0;
  int64_t last = 0;
  uint32_t lines_added = 0;
  uint32_t lines_removed = 0;
  uint32_t commands_run = 0;
  uint32_t questions = 0;
};

struct Store {
  std::filesystem::path path;
  std::vector<Turn> turns;
  std::vector<Decision> decisions;
  Prefs prefs;
  uint32_t schema_version = 1;
  std::map<std::string, SessionTally> tallies;
  std::unordered_map<std::string, std::string> approval_agents;
  std::optional<std::filesystem::path> last_saved_image;
  // Something in memory is not on disk yet (a save failed, or a turn closed without a save).
  bool unsaved = false;
  // recap.json could not be read at start and could not be set aside either: no save may replace
  // it until it has been moved out of the way.
  bool keep_existing = false;
};

inline constexpr int64_t kKeepSeconds = 7'257'600;  // 84 days
inline constexpr size_t kMaxRecords = 10'000;
inline constexpr uintmax_t kMaxFileBytes = 16'777'216;

}  // namespace recap

// Reads recap.json (local product folder). A missing file gives the defaults; one that cannot be
// read (logged "can't read ...") or is unusable (too large, not a valid history) is set aside as
// recap.json.corrupt-YYYYMMDD-HHMMSS, so its history is never overwritten; an unreadable file that
// cannot be moved marks the store keep_existing. The result is pruned, not saved.
recap::Store load_recap(int64_t now);

// Parses the text of recap.json strictly (every record member required, numbers in range, no
// duplicate member). Used by load_recap; the error says what was wrong.
std::expected<recap::Store, std::string> parse_recap_history(const std::string& text);
// The compact file text: {"schemaVersion","turns","decisions","prefs"}.
std::string recap_history_text(const recap::Store& store);

// Drops records older than 84 days and keeps at most 10,000 of each kind (the newest).
void prune_recap(recap::Store& store, int64_t now);
// Writes recap.json whole through a new recap.json.bravik-<pid>-<n>. A failure is logged ("could not save the
// weekly recap history: ...") and marks the store unsaved; its error is that same line. With
// keep_existing set, the file in the way is first set aside, and the save fails when it cannot be.
std::expected<void, std::string> save_recap(recap::Store& store);

// The managed state. The start-up registers the loaded store once; tests may take it away again.
void manage_recap_store(recap::Store store);
void unmanage_recap_store();
// Runs fn under the store lock; false (fn not run) when no store is managed.
bool with_recap_store(const std::function<void(recap::Store&)>& fn);
// For the orderly shutdown: saves whatever is not on disk yet (turns closed without a save, a
// save that failed earlier). Nothing happens when everything is saved.
void flush_recap();

// JSON forms used by the commands.
Json recap_turn_json(const recap::Turn& turn);
Json recap_decision_json(const recap::Decision& decision);
Json recap_prefs_json(const recap::Prefs& prefs);

// Page commands (the dispatcher reads the arguments). A command that changes the store answers the
// save's error when the save fails; the change stays in memory for flush_recap.
std::expected<Json, std::string> recap_history(int64_t since);
std::expected<Json, std::string> recap_prefs();
std::expected<Json, std::string> recap_set_enabled(bool enabled);
std::expected<Json, std::string> recap_set_hide_projects(bool hide);
std::expected<Json, std::string> recap_mark_shown(const std::string& week);
std::expected<Json, std::string> recap_clear();

// "YYYY-MM-DD" shape check shared with the image export.
bool is_recap_week(const std::string& week);
