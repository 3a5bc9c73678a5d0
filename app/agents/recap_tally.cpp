/*
 * Turns a stream of hook events into finished turns held in the recap store. Each event first
 * closes the tallies that have gone idle, then is mapped to an agent and a key, and its name
 * decides whether that key's tally is opened, added to or closed. A closed tally is copied into
 * the store's turn list and erased, after which the event handler prunes and saves. The handler
 * changes the store directly, so it must run with the store lock held, which the last function
 * takes care of.
 */
#include "app/agents/recap_tally.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "app/foundation/util.h"

namespace {

// Matched exactly and with case, which is why both "Bash" and "bash" are listed.
constexpr std::array<std::string_view, 10> kCommandTools = {
    "Bash", "PowerShell", "Execute", "mcp__ide__executeCode", "run_shell_command",
    "shell", "local_shell", "exec_command", "run_command", "bash"};

// These three limits bound the time a line comparison can take, since it runs while the store is
// locked.
constexpr size_t kMaxDiffBytes = 204'800;
constexpr size_t kMaxDiffLines = 4'000;
constexpr uint64_t kMaxDiffCells = 1'000'000;

// Adds in 64 bits and caps the result, so a counter sticks at its maximum instead of wrapping:
// 4294967290 plus 10 gives 4294967295.
uint32_t saturating_add(uint32_t a, uint64_t b) {
  const uint64_t sum = uint64_t{a} + b;
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      // The empty part after a final "\n" is not a line.
      if (pos < text.size() || lines.empty()) lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (pos == text.size()) break;
  }
  for (auto& line : lines)
    if (line.ends_with('\r')) line.remove_suffix(1);
  // Empty text has produced one empty view by now; removing it makes the count zero. One blank
  // line at the end goes the same way, so "a\n\n" counts as one line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

recap::Turn turn_of(const recap::SessionTally& t, int64_t end) {
  recap::Turn turn;
  turn.agent = t.agent;
  turn.project = t.project;
  turn.start = t.start;
  // If the clock was set back during the turn, it gets zero length rather than a negative one.
  turn.end = std::max(t.start, end);
  turn.files_changed = t.files.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t.files.size());
  turn.lines_added = t.lines_added;
  turn.lines_removed = t.lines_removed;
  turn.commands_run = t.commands_run;
  turn.questions = t.questions;
  return turn;
}

// (added, removed) of a PostToolUse, or nullopt when the event carries nothing to count.
std::optional<std::pair<uint32_t, uint32_t>> post_tool_changes(const Json& event) {
  auto input = event.find("tool_input");
  if (input == event.end() || !input->is_object()) return std::nullopt;
  auto path = input->find("file_path");
  if (path == input->end() || !path->is_string()) return std::nullopt;
  const std::string tool = text_member(event, "tool_name");
  if (tool == "Edit") {
    auto o = input->find("old_string");
    auto n = input->find("new_string");
    if (o == input->end() || n == input->end() || !o->is_string() || !n->is_string()) return std::nullopt;
    return count_line_changes(o->get_ref<const std::string&>(), n->get_ref<const std::string&>());
  }
  if (tool == "MultiEdit") {
    auto edits = input->find("edits");
    if (edits == input->end() || !edits->is_array()) return std::nullopt;
    uint32_t added = 0, removed = 0;
    for (const auto& e : *edits) {
      // A missing or non-text side reads as empty here, so one odd entry doesn't discard the other
      // edits, whereas a plain Edit lacking either text counts nothing at all.
      auto [a, r] = count_line_changes(text_member(e, "old_string"), text_member(e, "new_string"));
      added = saturating_add(added, a);
      removed = saturating_add(removed, r);
    }
    return std::pair{added, removed};
  }
  if (tool == "Write") {
    auto c = input->find("content");
    if (c == input->end() || !c->is_string()) return std::nullopt;
    // The event's content is the whole new text and no old text is read, so every line counts as
    // added and none as removed.
    return std::pair{count_lines(c->get_ref<const std::string&>()), uint32_t{0}};
  }
  return std::nullopt;
}

}  // namespace

uint32_t count_lines(std::string_view text) {
  const size_t n = split_lines(text).size();
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

std::pair<uint32_t, uint32_t> count_line_changes(std::string_view old_text, std::string_view new_text) {
  const auto a = split_lines(old_text);
  const auto b = split_lines(new_text);
  auto clamp = [](size_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); };
  // Past the limits the whole old text counts as removed and the whole new text as added. The cell
  // limit matters on its own: 1,500 lines against 1,500 is within the line limit but needs
  // 2,250,000 cells.
  if (old_text.size() + new_text.size() > kMaxDiffBytes || a.size() + b.size() > kMaxDiffLines ||
      uint64_t{a.size()} * uint64_t{b.size()} > kMaxDiffCells)
    return {clamp(b.size()), clamp(a.size())};
  // Two rows are enough, as each cell looks only at the row above and the cell to its left. For
  // old A B C and new A X C the last row ends at 2 common lines, giving 1 added and 1 removed.
  std::vector<uint32_t> prev(b.size() + 1, 0), row(b.size() + 1, 0);
  for (size_t i = 0; i < a.size(); ++i) {
    row[0] = 0;
    for (size_t j = 0; j < b.size(); ++j)
      row[j + 1] = a[i] == b[j] ? prev[j] + 1 : std::max(prev[j + 1], row[j]);
    std::swap(prev, row);
  }
  // The swap left the last finished row in prev. With no old lines the loop never ran and this is
  // 0.
  const size_t common = prev[b.size()];
  return {clamp(b.size() - common), clamp(a.size() - common)};
}

std::string agent_id_of_event(const Json& event) {
  if (auto it = event.find("bravik_agent"); it != event.end() && it->is_string()) {
    const auto& name = it->get_ref<const std::string&>();
    const bool plausible = !name.empty() && name.size() <= 24 && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (plausible && name != "claude") return "agent_" + name;
  }
  if (auto it = event.find("term_editor"); it != event.end() && it->is_string() && *it == "cursor") return "agent_cursor";
  return "integration_claude";
}

std::string tally_key_of_event(const Json& event, const std::string& agent) {
  if (auto it = event.find("session_id"); it != event.end() && it->is_string()) {
    const auto& sid = it->get_ref<const std::string&>();
    if (!sid.empty() && sid != "unknown") return sid;
  }
  // Without a usable id, sessions of the same agent in the same folder share one tally.
  return agent + "+" + text_member(event, "cwd");
}

std::string project_name_of(std::string_view cwd) {
  // One trailing separator is dropped so that "/work/app/" gives "app" and not an empty name.
  if (!cwd.empty() && (cwd.back() == '/' || cwd.back() == '\\')) cwd.remove_suffix(1);
  const auto sep = cwd.find_last_of("/\\");
  if (sep != std::string_view::npos) cwd.remove_prefix(sep + 1);
  // Walk UTF-8 characters: drop C0 controls, DEL and the C1 range (U+0080..U+009F is C2 80..C2 9F).
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < cwd.size() && chars < 64;) {
    const auto c = static_cast<unsigned char>(cwd[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A character cut off at the end of the text is taken as far as it goes, which keeps the reads
    // below in range.
    if (i + len > cwd.size()) len = cwd.size() - i;
    const bool control = c < 0x20 || c == 0x7F ||
                         (c == 0xC2 && len == 2 && static_cast<unsigned char>(cwd[i + 1]) <= 0x9F);
    if (!control) {
      out.append(cwd.substr(i, len));
      // Only kept characters count towards the 64, and a character may take up to four bytes, so
      // the result can be longer than 64 bytes.
      ++chars;
    }
    i += len;
  }
  return out;
}

bool close_tally(recap::Store& store, const std::string& key, int64_t end_at) {
  auto it = store.tallies.find(key);
  if (it == store.tallies.end()) return false;
  // The turn is copied before the erase, which destroys the tally. Pruning and saving are left to
  // the caller.
  store.turns.push_back(turn_of(it->second, end_at));
  store.tallies.erase(it);
  return true;
}

recap::SessionTally& tally_session_event(recap::Store& store, const std::string& key, const std::string& agent,
                                         const Json& event, int64_t now) {
  if (auto it = store.tallies.find(key); it != store.tallies.end()) {
    // Agent and project stay as the session's first event set them.
    it->second.last = now;
    return it->second;
  }
  if (store.tallies.size() >= kMaxOpenTallies) {
    auto oldest = std::min_element(store.tallies.begin(), store.tallies.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    // The turn ends at the session's last activity, not at the moment it is pushed out.
    store.turns.push_back(turn_of(oldest->second, oldest->second.last));
    store.tallies.erase(oldest);
    store.unsaved = true;  // saved by the caller, so the turn survives an early exit
  }
  recap::SessionTally tally;
  tally.agent = agent;
  tally.project = project_name_of(text_member(event, "cwd"));
  tally.start = tally.last = now;
  return store.tallies.emplace(key, std::move(tally)).first->second;
}

void tally_hook_event_at(recap::Store& store, const Json& event, std::string_view name, int64_t now) {
  if (!store.prefs.enabled) return;
  bool closed_idle = false;
  for (auto it = store.tallies.begin(); it != store.tallies.end();) {
    // Exactly two hours is not yet idle: at 10000 a tally last active at 2800 stays and one at
    // 2799 is closed. Because this sweep comes first, a session returning after a longer pause
    // starts a new tally.
    if (it->second.last < now - kRecapIdleSeconds) {
      store.turns.push_back(turn_of(it->second, it->second.last));
      it = store.tallies.erase(it);
      closed_idle = true;
    } else {
      ++it;
    }
  }
  if (closed_idle) {
    prune_recap(store, now);
    save_recap(store);
  }

  const std::string agent = agent_id_of_event(event);
  const std::string key = tally_key_of_event(event, agent);
  // Taken after the idle sweep, whose turns are already saved, so that only a turn pushed out
  // below triggers the save at the end.
  const size_t turns_before = store.turns.size();
  if (name == "Stop" || name == "StopFailure" || name == "Interrupt" || name == "SessionEnd") {
    if (close_tally(store, key, now)) {
      prune_recap(store, now);
      save_recap(store);
    }
    return;
  } else if (name == "PreToolUse") {
    auto& tally = tally_session_event(store, key, agent, event, now);
    const std::string tool = text_member(event, "tool_name");
    if (std::find(kCommandTools.begin(), kCommandTools.end(), tool) != kCommandTools.end())
      tally.commands_run = saturating_add(tally.commands_run, 1);
    else if (tool == "AskUserQuestion")
      tally.questions = saturating_add(tally.questions, 1);
  } else if (name == "PostToolUse") {
    const auto changes = post_tool_changes(event);
    auto& tally = tally_session_event(store, key, agent, event, now);
    // An edit that changes no lines keeps the session active but does not list its file.
    if (changes && (changes->first != 0 || changes->second != 0)) {
      // Both lookups succeed, because changes has a value only when file_path was found as text.
      // The set counts a file edited twice once.
      tally.files.insert(event.at("tool_input").at("file_path").get<std::string>());
      tally.lines_added = saturating_add(tally.lines_added, changes->first);
      tally.lines_removed = saturating_add(tally.lines_removed, changes->second);
    }
  } else if (name == "UserPromptSubmit") {
    tally_session_event(store, key, agent, event, now);
  }
  // A turn pushed out by the open-tally limit is written now rather than with some later save.
  if (store.turns.size() != turns_before) {
    prune_recap(store, now);
    save_recap(store);
  }
}

void tally_hook_event(const Json& event, std::string_view name) {
  // The clock is read inside the lock, so an event that waited for it gets the time at which it is
  // counted.
  with_recap_store([&](recap::Store& store) { tally_hook_event_at(store, event, name, static_cast<int64_t>(unix_now_secs())); });
}
