/*
 * Converts dictation entries and per-day totals to JSON and back, stores them as two files in a
 * folder, and computes the figures of the statistics view. Loading runs from file text through a
 * parser into the structs; saving runs the other way with the same member names, so renaming a key
 * means changing both sides. One bad record refuses the whole text, and the load functions then
 * return an empty value. The date helpers link the rest, because days are looked up and compared
 * by the text that day_key produces.
 */
#include "app/flow/history.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "app/flow/files.h"
#include "app/flow/record_read.h"
#include "app/foundation/json_read.h"

namespace {

using flow_json::Error;

// Assigns the field only after the reader succeeds, so a failure leaves its default in place. A
// reader's error gets the key in front, as in "words: ...", while an error from need is passed on
// as it is.
template <typename T, typename Read>
std::expected<void, std::string> required(const Json& object, std::string_view key, T& field, Read read) {
  auto v = flow_json::need(object, key);
  if (!v) return Error(v.error());
  auto got = read(**v);
  if (!got) return Error(std::string(key) + ": " + got.error());
  field = std::move(*got);
  return {};
}

std::expected<Entry, std::string> entry_from_json(const Json& value) {
  if (auto ok = flow_json::need_object(value, "Entry"); !ok) return Error(ok.error());
  Entry e;
  // The braced list runs all five reads before the loop starts, in the order written. The loop
  // then reports the first failure in that order, even if later members failed too.
  for (auto step : {required(value, "id", e.id, flow_json::text), required(value, "date", e.date, flow_json::u64),
                    required(value, "text", e.text, flow_json::text), required(value, "words", e.words, flow_json::u64),
                    required(value, "seconds", e.seconds, flow_json::number)}) {
    if (!step) return Error(step.error());
  }
  // A missing app and a null app both leave the optional empty; any other value has to pass the
  // text reader.
  if (const auto app = value.find("app"); app != value.end() && !app->is_null()) {
    auto name = flow_json::text(*app);
    if (!name) return Error("app: " + name.error());
    e.app = std::move(*name);
  }
  return e;
}

std::expected<DayStats, std::string> day_from_json(const Json& value) {
  if (auto ok = flow_json::need_object(value, "DayStats"); !ok) return Error(ok.error());
  DayStats d;
  for (auto step : {required(value, "words", d.words, flow_json::u64),
                    required(value, "seconds", d.seconds, flow_json::number),
                    required(value, "dictations", d.dictations, flow_json::u64)}) {
    if (!step) return Error(step.error());
  }
  return d;
}

}  // namespace

Json entry_json(const Entry& e) {
  return {{"id", e.id}, {"date", e.date}, {"text", e.text}, {"app", text_or_null(e.app)}, {"words", e.words},
          {"seconds", e.seconds}};
}

Json history_json(const std::vector<Entry>& history) {
  Json out = Json::array();
  for (const Entry& e : history) out.push_back(entry_json(e));
  return out;
}

Json stats_json(const Stats& stats) {
  Json days = Json::object();
  for (const auto& [day, d] : stats.days)
    days[day] = {{"words", d.words}, {"seconds", d.seconds}, {"dictations", d.dictations}};
  Json apps = Json::object();
  for (const auto& [name, words] : stats.apps) apps[name] = words;
  return {{"days", std::move(days)}, {"apps", std::move(apps)}};
}

Json summary_json(const StatsSummary& s) {
  return {{"words", s.words}, {"seconds", s.seconds}, {"dictations", s.dictations},
          {"wordsPerMinute", s.wordsPerMinute}, {"minutesSaved", s.minutesSaved}};
}

std::expected<std::vector<Entry>, std::string> parse_history(std::string_view text) {
  // Duplicate members are refused at the parse, since afterwards it would no longer show that one
  // of two values had been dropped.
  auto doc = read_json(text, {.refuse_duplicates = true});
  if (!doc) return Error(doc.error());
  if (!doc->is_array()) return Error(flow_json::invalid_type(*doc, "a sequence"));
  std::vector<Entry> out;
  for (const Json& item : *doc) {
    auto e = entry_from_json(item);
    // One unreadable entry fails the whole history instead of being skipped, so a caller never
    // gets a silently shortened list. Accepted entries keep the order of the file.
    if (!e) return Error(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

std::expected<Stats, std::string> parse_stats(std::string_view text) {
  auto doc = read_json(text, {.refuse_duplicates = true});
  if (!doc) return Error(doc.error());
  if (auto ok = flow_json::need_object(*doc, "Stats"); !ok) return Error(ok.error());
  Stats s;
  auto days = flow_json::need(*doc, "days");
  if (!days) return Error(days.error());
  if (!(*days)->is_object()) return Error("days: " + flow_json::invalid_type(**days, "a map"));
  for (const auto& [day, value] : (*days)->items()) {
    auto d = day_from_json(value);
    if (!d) return Error(d.error());
    // Assigning by key cannot merge two days here, because the parse above already refused
    // repeated members.
    s.days[day] = *d;
  }
  auto apps = flow_json::need(*doc, "apps");
  if (!apps) return Error(apps.error());
  if (!(*apps)->is_object()) return Error("apps: " + flow_json::invalid_type(**apps, "a map"));
  for (const auto& [name, value] : (*apps)->items()) {
    auto words = flow_json::u64(value);
    if (!words) return Error(words.error());
    s.apps[name] = *words;
  }
  return s;
}

std::vector<Entry> load_history(const std::filesystem::path& folder) {
  return read_flow_file<std::vector<Entry>>(folder, "history.json", parse_history).value_or(std::vector<Entry>{});
}

Stats load_stats(const std::filesystem::path& folder) {
  return read_flow_file<Stats>(folder, "stats.json", parse_stats).value_or(Stats{});
}

std::expected<void, std::string> save_history(const std::filesystem::path& folder, const std::vector<Entry>& history) {
  return save_flow_file(folder, "history.json", flow_file_text(history_json(history)));
}

std::expected<void, std::string> save_stats(const std::filesystem::path& folder, const Stats& stats) {
  return save_flow_file(folder, "stats.json", flow_file_text(stats_json(stats)));
}

// Compares each entry's own date and does not rely on the order of the list; the entries that stay
// keep their order. The result tells the caller whether the list changed.
bool prune_entries(std::vector<Entry>& history, int64_t keep_days, uint64_t now) {
  if (keep_days < 0) return false;
  if (keep_days == 0) {
    const bool had = !history.empty();
    history.clear();
    return had;
  }
  constexpr uint64_t kDayMillis = 86'400'000;
  // The division tests for overflow before multiplying: above 213,503,982,334 days the product
  // would not fit in 64 bits, so the span becomes the largest value instead. The cast is fine
  // because negative values have already returned.
  const uint64_t span = static_cast<uint64_t>(keep_days) > std::numeric_limits<uint64_t>::max() / kDayMillis
                            ? std::numeric_limits<uint64_t>::max()
                            : static_cast<uint64_t>(keep_days) * kDayMillis;
  // Unsigned subtraction would wrap if the span reached past the epoch, so the cutoff stops at 0
  // and nothing is dropped. With 30 days the span is 2,592,000,000; at now = 1,800,000,000,000 the
  // cutoff is 1,797,408,000,000, and an entry dated exactly then stays.
  const uint64_t cutoff = span >= now ? 0 : now - span;
  const size_t before = history.size();
  std::erase_if(history, [&](const Entry& e) { return e.date < cutoff; });
  return history.size() != before;
}

// Zero padding makes text order equal date order for years 0 to 9999, which both the ascending map
// and the comparison in summarize_days depend on. Without it "2026-9-30" would sort after
// "2026-10-01".
std::string day_key(std::chrono::year_month_day date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return buf;
}

std::chrono::year_month_day local_date(uint64_t millis) {
  // Whole seconds are enough for a date, so the milliseconds are cut off. localtime_r applies the
  // time zone of the process and fills the caller's buffer, not a shared one.
  const std::time_t secs = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm counts years from 1900 and months from 0, hence the two offsets.
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::chrono::year_month_day days_before(std::chrono::year_month_day date, int64_t n) {
  // Going through sys_days turns the date into a running day count, so month ends and leap years
  // come out right: 2026-03-01 less 1 day is 2026-02-28.
  return std::chrono::year_month_day{std::chrono::sys_days{date} - std::chrono::days{n}};
}

StatsSummary summarize_days(const Stats& stats, std::optional<std::chrono::year_month_day> start) {
  StatsSummary s;
  const std::string from = start ? day_key(*start) : std::string();
  for (const auto& [day, d] : stats.days) {
    if (day < from) continue;
    s.words += d.words;
    s.seconds += d.seconds;
    s.dictations += d.dictations;
  }
  // Below one second of speech the rate stays 0, which also keeps the division away from zero.
  // Example: 300 words in 120 seconds give 300 / 2 = 150.
  if (s.words != 0 && s.seconds >= 1) {
    const double wpm = std::round(static_cast<double>(s.words) / (s.seconds / 60));
    // As a double the literal rounds to 2^64, the first value that does not fit. Casting such a
    // value would be undefined, so it is capped first.
    s.wordsPerMinute = wpm >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(wpm);
  }
  // Both terms are in minutes: 300 words in 120 seconds give 6.67 - 2 = 4.67. A negative
  // difference is reported as 0.
  const double saved = static_cast<double>(s.words) / 45 - s.seconds / 60;
  s.minutesSaved = saved < 0 ? 0 : saved;
  return s;
}

Json stats_view_json(const Stats& stats, std::chrono::year_month_day today) {
  Json daily = Json::array();
  // Counts down so that the oldest day comes first and today last. Days without a record still get
  // a pair with 0 words, so the list has 30 items whatever the statistics hold.
  for (int64_t n = 29; n >= 0; --n) {
    const std::string key = day_key(days_before(today, n));
    const auto day = stats.days.find(key);
    daily.push_back(Json::array({key, day == stats.days.end() ? uint64_t{0} : day->second.words}));
  }
  Json apps = Json::object();
  for (const auto& [name, words] : stats.apps) apps[name] = words;

  // A day counts by its words, so a recorded day with 0 words ends a streak just as a missing one
  // does.
  auto active = [&](std::chrono::year_month_day d) {
    const auto day = stats.days.find(day_key(d));
    return day != stats.days.end() && day->second.words > 0;
  };
  // Starting from yesterday keeps a streak alive until today's first words. With none today but
  // words on the two days before, the result is 2; if yesterday is empty as well, the loop ends at
  // once with 0.
  std::chrono::year_month_day d = active(today) ? today : days_before(today, 1);
  uint64_t streak = 0;
  while (active(d)) {
    ++streak;
    d = days_before(d, 1);
  }

  Json view = Json::object();
  // The start day is included, so 6 days back makes a 7-day week and 29 back makes 30 days, the
  // same range as the daily list.
  view["week"] = summary_json(summarize_days(stats, days_before(today, 6)));
  view["month"] = summary_json(summarize_days(stats, days_before(today, 29)));
  view["all"] = summary_json(summarize_days(stats, std::nullopt));
  view["daily"] = std::move(daily);
  view["apps"] = std::move(apps);
  view["streak"] = streak;
  return view;
}
