/*
 * Turns raw session, file and approval input into records with cut texts and bounded lists, and
 * those records into JSON lines. Normalizing a session also needs the previous snapshot, which
 * decides its timestamp. A snapshot is serialized with optional details and files, again with
 * fewer steps and then fewer files while the line is above the size target. No state is kept
 * between calls.
 */
#include "app/phone_link/sessions.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "app/foundation/json.h"
#include "app/phone_link/text_limits.h"

namespace {

constexpr std::array<std::string_view, 11> kSessionStates = {
    "idle", "working", "thinking", "searching", "approval", "question", "error", "finished", "ratelimit", "sleeping",
    "dizzy"};

bool is_hex_color(const std::optional<std::string>& color) {
  if (!color || color->size() != 7 || color->front() != '#') return false;
  return std::all_of(color->begin() + 1, color->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Drops from the front: of 5 items with a count of 3 the first two go, while a shorter list comes
// back whole.
template <class T>
std::vector<T> last_of(std::vector<T> items, std::size_t count) {
  if (items.size() > count) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(count));
  return items;
}

Json session_json(const SessionRecord& r) {
  Json out = Json::object();
  out["pillId"] = r.pill_id;
  out["agent"] = r.agent;
  out["state"] = r.state;
  out["statusText"] = r.status_text;
  out["stepIndex"] = r.step_index;
  out["stepCount"] = r.step_count;
  out["updatedAt"] = r.updated_at;
  return out;
}

Json file_json(const FileRecord& f) {
  Json out = Json::object();
  out["id"] = f.id;
  out["name"] = f.name;
  out["added"] = f.added;
  out["removed"] = f.removed;
  // Both flags are written only when true, so a missing key stands for false.
  if (f.too_large) out["tooLarge"] = true;
  if (f.is_new) out["isNew"] = true;
  return out;
}

std::string build_sessions_line(const std::vector<SessionRecord>& snapshot, bool details, bool diffs,
                                 std::size_t step_budget, std::size_t file_budget) {
  Json sessions = Json::array();
  for (const SessionRecord& r : snapshot) {
    Json session = session_json(r);
    if (details) {
      // The budget counts per session, not for the whole line. The minimum keeps the iterator
      // arithmetic inside the list; at zero the key is left out.
      const std::size_t steps = std::min(step_budget, r.steps.size());
      if (steps > 0) session["steps"] = std::vector<std::string>(r.steps.end() - static_cast<std::ptrdiff_t>(steps), r.steps.end());
      if (r.final_line) session["finalLine"] = *r.final_line;
      if (r.project) session["project"] = *r.project;
      if (r.color) session["color"] = *r.color;
    }
    if (diffs) {
      const std::size_t files = std::min(file_budget, r.files.size());
      if (files > 0) {
        Json list = Json::array();
        for (auto it = r.files.end() - static_cast<std::ptrdiff_t>(files); it != r.files.end(); ++it) list.push_back(file_json(*it));
        session["files"] = std::move(list);
      }
    }
    sessions.push_back(std::move(session));
  }
  Json line = Json::object();
  line["type"] = "sessions";
  line["sessions"] = std::move(sessions);
  return line.dump();
}

}  // namespace

bool is_session_state(const std::string& state) { return std::ranges::find(kSessionStates, state) != kSessionStates.end(); }

std::optional<FileRecord> clean_file(const FileIn& file) {
  const std::string trimmed = trim_unicode(last_path_part(file.name));
  if (trimmed.empty()) return std::nullopt;
  std::string name = cut_chars(strip_controls(trimmed), 80);
  // A name made only of control characters can pass the first check and become empty here.
  if (name.empty()) return std::nullopt;
  return FileRecord{std::move(name), file.id, file.added, file.removed, file.too_large, file.is_new};
}

std::vector<FileRecord> clean_files(const std::vector<FileIn>& files) {
  std::vector<FileRecord> out;
  for (const FileIn& file : files)
    if (auto record = clean_file(file)) out.push_back(std::move(*record));
  return last_of(std::move(out), kMaxFiles);
}

SessionRecord normalize_session(const SessionIn& s, uint64_t now, const std::vector<SessionRecord>& previous) {
  SessionRecord r;
  r.pill_id = s.pill_id;
  r.state = is_session_state(s.state) ? s.state : "idle";
  r.agent = cut_chars(s.agent, 64);
  r.status_text = cut_chars(s.status_text, 200);
  // Blank steps go before the list is cut, so they take no place among the kept ones.
  for (const std::string& step : s.steps)
    if (!is_blank(step)) r.steps.push_back(cut_chars(step, 200));
  r.steps = last_of(std::move(r.steps), kMaxSteps);
  if (s.final_line) {
    std::string line = cut_chars(*s.final_line, 200);
    if (!is_blank(line)) r.final_line = std::move(line);
  }
  if (s.project) r.project = project_label(*s.project);
  if (is_hex_color(s.color)) r.color = s.color;
  r.files = clean_files(s.files);
  r.step_index = s.step_index;
  r.step_count = s.step_count;
  r.updated_at = now;
  // An unchanged session keeps its earlier time. The copy borrows the old timestamp so that the
  // comparison turns on the other fields: stored at 1000 and seen again at 5000, it stays 1000 if
  // equal and becomes 5000 if the state differs. The other fields must be set before this point.
  const auto same_pill = std::ranges::find(previous, r.pill_id, &SessionRecord::pill_id);
  if (same_pill != previous.end()) {
    SessionRecord earlier = r;
    earlier.updated_at = same_pill->updated_at;
    if (earlier == *same_pill) r.updated_at = same_pill->updated_at;
  }
  return r;
}

std::string sessions_line(const std::vector<SessionRecord>& snapshot, bool details, bool diffs) {
  if (!details && !diffs) return build_sessions_line(snapshot, false, false, 0, 0);
  // Over the relay a line past 64 KiB ends the session, and the same line would come back at
  // every reconnect: steps go first, then (with diffs) files.
  std::string line;
  // Integer halving reaches 0 and ends the loop: a start of 5 would go 5, 2, 1, 0. Without details
  // it starts at 0 and builds once.
  for (std::size_t steps = details ? kMaxSteps : 0;; steps /= 2) {
    line = build_sessions_line(snapshot, details, diffs, steps, kMaxFiles);
    if (line.size() <= kSessionsLineTarget || steps == 0) break;
  }
  if (line.size() <= kSessionsLineTarget || !diffs) return line;
  // Starts at half because the full count was already tried without steps. At 0 files the line is
  // returned whatever its size.
  for (std::size_t files = kMaxFiles / 2;; files /= 2) {
    line = build_sessions_line(snapshot, details, diffs, 0, files);
    if (line.size() <= kSessionsLineTarget || files == 0) break;
  }
  return line;
}

PendingApproval make_pending_approval(const ApprovalIn& a, uint64_t now) {
  PendingApproval p;
  p.request_id = a.request_id;
  p.pill_id = a.pill_id;
  p.tool = cut_chars(a.tool, 64);
  p.command = cut_chars(a.command, 500);
  // Measured on the uncut command, since the stored one is already shortened: 620 characters give
  // true, exactly 500 false.
  p.truncated = char_count(a.command) > 500;
  // Built from the cut tool and command, so changing either limit changes the fingerprint of long
  // input.
  p.fingerprint = record_fingerprint(a.pill_id, a.session_id, p.tool, p.command, a.request_id);
  p.created_at = now;
  return p;
}

std::string approval_line(const PendingApproval& a) {
  Json line = Json::object();
  line["type"] = "approval";
  line["pillId"] = a.pill_id;
  line["fingerprint"] = a.fingerprint;
  line["tool"] = a.tool;
  line["command"] = a.command;
  line["truncated"] = a.truncated;
  line["createdAt"] = a.created_at;
  return line.dump();
}

// The fingerprint must be the one approval_line sent: besides the type, it is the only key the two
// lines share.
std::string approval_resolved_line(const std::string& fingerprint) {
  Json line = Json::object();
  line["type"] = "approvalResolved";
  line["fingerprint"] = fingerprint;
  return line.dump();
}
