#pragma once
// Dictation history (history.json, newest first) and per-day statistics (stats.json), and the
// period summary of the statistics view. Everything here runs under the FlowState lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"

struct Entry {
  std::string id;
  uint64_t date = 0;               // milliseconds since the Unix epoch
  std::string text;
  std::optional<std::string> app;  // display name; none when unknown
  uint64_t words = 0;
  double seconds = 0;
  bool operator==(const Entry&) const = default;
};

struct DayStats {
  uint64_t words = 0;
  double seconds = 0;
  uint64_t dictations = 0;
  bool operator==(const DayStats&) const = default;
};

struct Stats {
  std::map<std::string, DayStats> days;  // "2026-12-14" -> totals, ascending
  std::map<std::string, uint64_t> apps;  // display name -> words, ascending byte order
  bool operator==(const Stats&) const = default;
};

struct StatsSummary {
  uint64_t words = 0;
  double seconds = 0;
  uint64_t dictations = 0;
  uint64_t wordsPerMinute = 0;
  double minutesSaved = 0;
};

Json entry_json(const Entry& entry);
Json history_json(const std::vector<Entry>& history);
Json stats_json(const Stats& stats);
Json summary_json(const StatsSummary& summary);

// Strict readers of the file texts: one valid value, no member twice, every required key present
// with its JSON type (app may be missing); unknown keys ignored.
std::expected<std::vector<Entry>, std::string> parse_history(std::string_view text);
std::expected<Stats, std::string> parse_stats(std::string_view text);

// Start-up reads: the empty value for a missing or unusable file (which is kept as a copy).
std::vector<Entry> load_history(const std::filesystem::path& folder);
Stats load_stats(const std::filesystem::path& folder);
std::expected<void, std::string> save_history(const std::filesystem::path& folder, const std::vector<Entry>& history);
std::expected<void, std::string> save_stats(const std::filesystem::path& folder, const Stats& stats);

// Drops what keepDays no longer keeps (0: everything; below 0: nothing; else entries dated before
// now - keepDays days). True when something was dropped.
bool prune_entries(std::vector<Entry>& history, int64_t keep_days, uint64_t now);

// "2026-12-14"
std::string day_key(std::chrono::year_month_day date);
// The local calendar date of a wall-clock instant.
std::chrono::year_month_day local_date(uint64_t millis);
// The date n days earlier (proleptic Gregorian).
std::chrono::year_month_day days_before(std::chrono::year_month_day date, int64_t n);

// Totals of the days from start on (every day without a start).
StatsSummary summarize_days(const Stats& stats, std::optional<std::chrono::year_month_day> start);

// The statistics view on `today`: {week, month, all, daily, apps, streak}. daily holds 30 [day,
// words] pairs ending today; streak counts the days with words ending today, or yesterday while
// today has none yet.
Json stats_view_json(const Stats& stats, std::chrono::year_month_day today);
