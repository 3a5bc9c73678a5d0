/*
 * Turns JSON values into typed records and refuses a misfit with a text error. Each record reader
 * first makes sure it has an object, then collects the problems its member reads report, and
 * returns either the finished record or an error, so callers do not get a half-filled one. Readers
 * nest: usage reads plans, a plan reads its windows, and a service reads its items.
 */
#include "app/commands/island_mirror_args.h"

#include <limits>
#include <optional>

#include "app/commands/record_fields.h"

namespace rf = record_fields;

namespace {

template <class T>
using Read = std::expected<T, std::string>;

// A member read by `read_one`; absent and null both leave `out` empty.
template <class T, class ReadOne>
std::optional<std::string> optional_record(const Json& object, std::string_view key, std::optional<T>& out,
                                           ReadOne read_one) {
  const Json* v = rf::find(object, key);
  // An empty return means "no problem", not "no record": a missing member is fine, and out simply
  // stays empty.
  if (!v || v->is_null()) return std::nullopt;
  auto one = read_one(*v);
  // The inner reader's error is passed up as it is, without the name of the outer member.
  if (!one) return std::move(one.error());
  out = std::move(*one);
  return std::nullopt;
}

Read<WindowIn> read_window_in(const Json& v) {
  if (auto problem = rf::need_object(v, "struct WindowIn")) return std::unexpected(*problem);
  WindowIn w;
  // The braces evaluate every read, left to right, before first_problem chooses, so later members
  // are read even after a bad one. That is harmless, as w is dropped on error.
  if (auto problem = rf::first_problem({rf::number(v, "usedPct", w.used_pct), rf::u64(v, "resetsAt", w.resets_at)}))
    return std::unexpected(*problem);
  return w;
}

Read<PlanIn> read_plan_in(const Json& v) {
  if (auto problem = rf::need_object(v, "struct PlanIn")) return std::unexpected(*problem);
  PlanIn p;
  std::optional<std::string> problem = rf::first_problem(
      {optional_record(v, "fiveHour", p.five_hour, read_window_in), optional_record(v, "sevenDay", p.seven_day, read_window_in),
       rf::text_or_null(v, "planType", p.plan_type), rf::u64(v, "updatedAt", p.updated_at)});
  if (problem) return std::unexpected(*problem);
  // Looked up by hand because u32 fills a plain number, which could not tell absent from zero:
  // null leaves reset_credits empty, while 0 stores a real 0.
  if (const Json* credits = rf::find(v, "resetCredits"); credits && !credits->is_null()) {
    uint32_t value = 0;
    if (auto bad = rf::u32(v, "resetCredits", value)) return std::unexpected(*bad);
    p.reset_credits = value;
  }
  return p;
}

Read<ServiceItemIn> read_service_item_in(const Json& v) {
  if (auto problem = rf::need_object(v, "struct ServiceItemIn")) return std::unexpected(*problem);
  ServiceItemIn item;
  if (auto problem = rf::first_problem({rf::text(v, "label", item.label, false), rf::text(v, "detail", item.detail, false)}))
    return std::unexpected(*problem);
  return item;
}

Read<ServiceIn> read_service_in(const Json& v) {
  if (auto problem = rf::need_object(v, "struct ServiceIn")) return std::unexpected(*problem);
  ServiceIn s;
  if (auto problem = rf::first_problem({rf::text(v, "id", s.id, false), rf::text(v, "title", s.title, false),
                                    rf::text(v, "headline", s.headline, false), rf::text_or_null(v, "reason", s.reason)}))
    return std::unexpected(*problem);
  // The list returns a value or an error, so it cannot join the checks above; a bad title is
  // therefore reported before a bad item.
  auto items = rf::list<ServiceItemIn>(v, "items", false, read_service_item_in);
  if (!items) return std::unexpected(std::move(items.error()));
  s.items = std::move(*items);
  return s;
}

}  // namespace

Read<UsageIn> read_usage_in(const Json& v) {
  if (auto problem = rf::need_object(v, "struct UsageIn")) return std::unexpected(*problem);
  UsageIn u;
  // Both plans are optional, so an empty object is accepted and gives a record with neither.
  if (auto problem = rf::first_problem(
          {optional_record(v, "claude", u.claude, read_plan_in), optional_record(v, "codex", u.codex, read_plan_in)}))
    return std::unexpected(*problem);
  return u;
}

Read<RecapIn> read_recap_in(const Json& v) {
  if (auto problem = rf::need_object(v, "struct RecapIn")) return std::unexpected(*problem);
  RecapIn r;
  if (auto problem = rf::first_problem(
          {rf::text(v, "week", r.week, false), rf::number(v, "minutes", r.minutes), rf::number(v, "sessions", r.sessions),
           rf::number(v, "files", r.files), rf::number(v, "linesAdded", r.lines_added),
           rf::number(v, "linesRemoved", r.lines_removed), rf::number(v, "commands", r.commands),
           rf::number(v, "allowed", r.allowed), rf::number(v, "denied", r.denied),
           rf::text_or_null(v, "topAgent", r.top_agent), rf::text_or_null(v, "topProject", r.top_project)}))
    return std::unexpected(*problem);
  return r;
}

Read<std::vector<ServiceIn>> read_services_in(const Json& v) {
  // The value is itself the list, with no object around it.
  return rf::each<ServiceIn>(v, read_service_in);
}
