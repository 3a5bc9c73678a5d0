#pragma once
// The bridge path's traces in the bridge folder (~/.bravik-ponte): hook-erros.log, where failures
// are appended in Portuguese for the bridge side and the user, and two empty mark files whose
// modification times carry state between hook calls (the bridge was seen; the bridge was not
// running, which rate-limits that message to about once a minute).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hook {

inline constexpr const char* kBridgeFolderName = ".bravik-ponte";
inline constexpr const char* kErrorLogName = "hook-erros.log";
inline constexpr const char* kSeenMarkName = "relay-ponte-vista.marca";
inline constexpr const char* kNoBridgeMarkName = "relay-sem-ponte.marca";
inline constexpr long long kMarkWindowSeconds = 60;
inline constexpr long long kSeenMarkRefreshSeconds = 9;

// USERPROFILE when set, else HOME, joined with ".bravik-ponte"; nothing when the chosen value is
// empty or neither is set (an empty USERPROFILE does not fall back to HOME).
std::optional<std::filesystem::path> bridge_folder();

struct BridgeLogContext {
  std::optional<std::filesystem::path> folder;
  std::uint16_t port = 0;
  std::string account;
  std::string raw_event;
};

struct BridgeLogMessage {
  enum class Kind { NotRunning, NoAnswer, Said };
  Kind kind;
  std::string text;  // for Said

  static BridgeLogMessage said(std::string text) { return {Kind::Said, std::move(text)}; }
};

// The message as the log shows it (NotRunning and NoAnswer name the port).
std::string render(const BridgeLogMessage& message, std::uint16_t port);

// Whole seconds since the file's last modification; nothing when unknown or in the future.
std::optional<long long> mark_age_seconds(const std::filesystem::path& path);

// Creates the folder when needed and the empty file, or truncates it, so its time becomes now.
std::expected<void, std::string> write_mark(const std::filesystem::path& path);

// Appends one line "[time] event account: message" to hook-erros.log, or drops a NotRunning or
// NoAnswer message while the no-bridge mark is younger than 60 s. File problems become one
// "nubix-hook: " line on standard error; never fails towards the caller.
void log_hook_error(const BridgeLogContext& context, const BridgeLogMessage& message);

// After a successful connection: rewrites the seen-mark when it is missing, in the future or
// more than 9 s old. A failure goes to standard error.
void refresh_seen_mark(const std::filesystem::path& folder);

// A PermissionRequest whose bridge folder holds a seen-mark younger than 60 s.
bool bridge_seen_recently(std::string_view raw_event, const std::optional<std::filesystem::path>& folder);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of the given time (a time before 1970 gives 1970's first millisecond).
std::string iso_utc_millis(std::chrono::system_clock::time_point when);

}  // namespace hook
