/*
 * Turns bridge failures into log lines and uses the modification times of two empty files as
 * memory that outlasts one hook process. log_hook_error needs a folder first, then consults the
 * no-bridge mark for the two connection failures, and only then renders and appends the line.
 * write_mark and mark_age_seconds are the writing and reading side of that memory;
 * refresh_seen_mark leaves the trace that bridge_seen_recently reads in a later call. Trouble with
 * these files themselves goes to standard error through say.
 */
#include "hook/bridge_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/console.h"
#include "platform/env.h"

namespace hook {

namespace {

// Form used on standard error when there is no folder to log in. A Said text is quoted and its
// quotes, backslashes, line breaks and tabs are escaped, so a message with a line break still
// takes one line.
std::string diagnostic(const BridgeLogMessage& message) {
  switch (message.kind) {
    case BridgeLogMessage::Kind::NotRunning:
      return "NotRunning";
    case BridgeLogMessage::Kind::NoAnswer:
      return "NoAnswer";
    case BridgeLogMessage::Kind::Said:
      break;
  }
  std::string out = "Said(\"";
  for (const char c : message.text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + "\")";
}

void say(std::string_view text) { platform::write_stderr("nubix-hook: " + std::string(text) + "\n"); }

// A folder that already exists is no error, so callers run this before each write without checking
// first.
std::expected<void, std::string> ensure_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

std::optional<std::filesystem::path> bridge_folder() {
  auto home = platform::env_var_raw("USERPROFILE");
  if (!home) home = platform::env_var_raw("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / kBridgeFolderName;
}

std::string render(const BridgeLogMessage& message, std::uint16_t port) {
  switch (message.kind) {
    case BridgeLogMessage::Kind::NotRunning:
      return "a ponte não está ligada (nada na porta " + std::to_string(port) + "); o iPhone não recebe os eventos";
    case BridgeLogMessage::Kind::NoAnswer:
      return "a ponte não aceitou a conexão a tempo (porta " + std::to_string(port) +
             "; desligada, ou o PC ocupado); o iPhone não recebe os eventos";
    case BridgeLogMessage::Kind::Said:
      break;
  }
  return message.text;
}

std::optional<long long> mark_age_seconds(const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto age = std::chrono::system_clock::now() - std::chrono::file_clock::to_sys(written);
  // A time ahead of the clock counts as no mark. A negative age would otherwise pass every
  // "younger than" test until the clock caught up.
  if (age.count() < 0) return std::nullopt;
  // Fractions are dropped: 59.9 s reads as 59 and is inside a 60 s window, 60.0 s is outside.
  return std::chrono::duration_cast<std::chrono::seconds>(age).count();
}

std::expected<void, std::string> write_mark(const std::filesystem::path& path) {
  if (auto made = ensure_folder(path.parent_path()); !made) return made;
  // Opening with "w" already sets the time, so nothing is written; "e" keeps the descriptor out of
  // programs started from this process.
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  std::fclose(f);
  return {};
}

std::string iso_utc_millis(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  // A negative count would also give a negative remainder below. For 1500 ms the split is 1 s and
  // 500 ms, giving 1970-01-01T00:00:01.500Z.
  if (ms < 0) ms = 0;
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

void log_hook_error(const BridgeLogContext& context, const BridgeLogMessage& message) {
  if (!context.folder) {
    say("no USERPROFILE or HOME, hook-erros.log not written: " + diagnostic(message));
    return;
  }
  const auto now = std::chrono::system_clock::now();
  if (auto made = ensure_folder(*context.folder); !made) {
    say("could not write hook-erros.log: " + made.error());
    return;
  }
  // NotRunning and NoAnswer share one mark, so either one silences both for the window. Said
  // messages skip the check and do not renew the mark.
  if (message.kind != BridgeLogMessage::Kind::Said) {
    const auto mark = *context.folder / kNoBridgeMarkName;
    if (const auto age = mark_age_seconds(mark); age && *age < kMarkWindowSeconds) return;
    // The mark is renewed before the line is appended; if that fails the line is dropped, since
    // later calls would have nothing to limit them.
    if (auto written = write_mark(mark); !written) {
      say("could not write hook-erros.log: " + written.error());
      return;
    }
  }
  const std::string line =
      "[" + iso_utc_millis(now) + "] " + context.raw_event + " " + context.account + ": " + render(message, context.port) + "\n";
  FILE* f = std::fopen((*context.folder / kErrorLogName).c_str(), "ae");
  if (f == nullptr) {
    say("could not write hook-erros.log: " + std::string(std::strerror(errno)));
    return;
  }
  const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  // Saved because fclose may change errno. A short line may only reach the buffer in fwrite, so a
  // full disk can first show at fclose, whose own errno is then reported.
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) say("could not write hook-erros.log: " + std::string(std::strerror(written ? errno : write_errno)));
}

void refresh_seen_mark(const std::filesystem::path& folder) {
  const auto mark = folder / kSeenMarkName;
  // A mark aged 9 s is left alone and one aged 10 s is rewritten, which spares frequent calls the
  // write while the mark stays well inside the 60 s window.
  if (const auto age = mark_age_seconds(mark); age && *age <= kSeenMarkRefreshSeconds) return;
  if (auto written = write_mark(mark); !written) say("could not write the bridge mark: " + written.error());
}

bool bridge_seen_recently(std::string_view raw_event, const std::optional<std::filesystem::path>& folder) {
  if (raw_event != "PermissionRequest" || !folder) return false;
  const auto age = mark_age_seconds(*folder / kSeenMarkName);
  return age && *age < kMarkWindowSeconds;
}

}  // namespace hook
