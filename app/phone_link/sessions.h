#pragma once
// The island's sessions and its waiting permission request as the phones see them: the records the
// island publishes, their cleaned form kept by the hub, and the "sessions", "approval" and
// "approvalResolved" lines. Pure functions; the hub calls them under its lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One changed file of a session, as published.
struct FileIn {
  uint64_t id = 0;
  std::string name;
  uint32_t added = 0;
  uint32_t removed = 0;
  bool too_large = false;
  bool is_new = false;
};

// One session (pill), as published.
struct SessionIn {
  std::string pill_id;
  std::string agent;
  std::string state = "idle";
  std::string status_text;
  uint32_t step_index = 0;
  uint32_t step_count = 0;
  std::vector<std::string> steps;
  std::optional<std::string> final_line;
  std::optional<std::string> project;
  std::optional<std::string> color;
  std::vector<FileIn> files;
};

// The waiting permission request, as published.
struct ApprovalIn {
  std::string request_id;
  std::string session_id;
  std::string pill_id;
  std::string tool;
  std::string command;
};

struct FileRecord {
  std::string name;  // 1 to 80 characters
  uint64_t id = 0;
  uint32_t added = 0;
  uint32_t removed = 0;
  bool too_large = false;
  bool is_new = false;
  bool operator==(const FileRecord&) const = default;
};

struct SessionRecord {
  std::string pill_id;  // never empty
  std::string agent;
  std::string state;
  std::string status_text;
  std::vector<std::string> steps;  // at most 20
  std::vector<FileRecord> files;   // at most 20
  std::optional<std::string> final_line;
  std::optional<std::string> project;
  std::optional<std::string> color;
  uint64_t updated_at = 0;
  uint32_t step_index = 0;
  uint32_t step_count = 0;
  bool operator==(const SessionRecord&) const = default;
};

struct PendingApproval {
  std::string request_id;   // never empty; never sent to a phone
  std::string fingerprint;  // names the approval on the wire
  std::string pill_id;
  std::string tool;     // at most 64 characters
  std::string command;  // at most 500 characters
  uint64_t created_at = 0;
  bool truncated = false;  // the published command was longer: a phone may only deny it
};

inline constexpr std::size_t kMaxSessions = 16;
inline constexpr std::size_t kMaxSteps = 20;
inline constexpr std::size_t kMaxFiles = 20;
// A sessions line with details or diffs is shrunk (steps, then files) until it fits.
inline constexpr std::size_t kSessionsLineTarget = 57'344;
// A pending approval older than this is settled without reaching the agent.
inline constexpr uint64_t kApprovalMaxAgeMs = 115'000;

// The eleven states a session may show; any other becomes "idle".
bool is_session_state(const std::string& state);

// The cleaned record; an unchanged session (same pill id in `previous`, equal but for updatedAt)
// keeps its earlier updatedAt, any other gets `now`.
SessionRecord normalize_session(const SessionIn& session, uint64_t now, const std::vector<SessionRecord>& previous);
// The file's last path component, trimmed, without control characters, cut to 80 characters;
// none when nothing is left.
std::optional<FileRecord> clean_file(const FileIn& file);
// The files that clean to a name, the last 20 of them.
std::vector<FileRecord> clean_files(const std::vector<FileIn>& files);

// The "sessions" line for a phone with these capabilities. With details or diffs it is brought
// under kSessionsLineTarget bytes by sending fewer steps per session (20, 10, 5, 2, 1, 0) and then
// fewer files (the same budget), the last ones kept.
std::string sessions_line(const std::vector<SessionRecord>& snapshot, bool details, bool diffs);

// The cleaned approval with its fingerprint.
PendingApproval make_pending_approval(const ApprovalIn& approval, uint64_t now);
std::string approval_line(const PendingApproval& approval);
std::string approval_resolved_line(const std::string& fingerprint);
