#pragma once
// What the island shows besides its sessions, as the phones see it: the mascot's outfit, the plan
// usage of Claude and Codex, last week's recap and the service cards. The records the island
// publishes, their cleaned form and the lines built from them. Pure functions; the hub keeps the
// results and fans them out.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"

// The outfit ids a phone may be told, compared byte for byte.
inline constexpr std::array<std::string_view, 13> PHONE_OUTFITS = {
    "auto",         "none", "partyHat", "beanie",  "crown",    "sunglasses", "roundGlasses",
    "bow",          "scarf", "witchHat", "pumpkin", "santaHat", "bunnyEars"};

// The PHONE_OUTFITS entry equal to `id`; none for any other text.
std::optional<std::string_view> phone_outfit(std::string_view id);
// {"type":"prefs","outfit":…}
std::string prefs_line(std::string_view outfit);

// One usage window as the page reads it.
struct WindowIn {
  double used_pct = 0;
  uint64_t resets_at = 0;
};

// One agent's plan usage.
struct PlanIn {
  std::optional<WindowIn> five_hour;
  std::optional<WindowIn> seven_day;
  std::optional<uint32_t> reset_credits;
  std::optional<std::string> plan_type;
  uint64_t updated_at = 0;
};

struct UsageIn {
  std::optional<PlanIn> claude;
  std::optional<PlanIn> codex;
};

// {pct, resetsAt}: the share clamped to 0..100 and rounded half away from zero; none without a
// finite share or with resetsAt 0.
std::optional<Json> window_json(const std::optional<WindowIn>& window);
// The plan name: ASCII letters, digits, "-" and spaces only (others skipped uncounted), the
// first 20 of them, trimmed.
std::string plan_name(std::string_view plan_type);
// {fiveHour, sevenDay, resetCredits (at most 99), plan, updatedAt (unless 0)}; none without a
// usable window.
std::optional<Json> plan_json(const std::optional<PlanIn>& plan);
// {"type":"usage","claude":…,"codex":…}; none when neither agent gives an object.
std::optional<std::string> usage_line(const UsageIn& usage);
// Sent (never stored) when a stored usage line is withdrawn.
inline constexpr std::string_view kUsageWithdrawnLine = R"({"type":"usage"})";

// Last week's recap as the page works it out; numbers as the page sends them.
struct RecapIn {
  std::string week;
  double minutes = 0;
  double sessions = 0;
  double files = 0;
  double lines_added = 0;
  double lines_removed = 0;
  double commands = 0;
  double allowed = 0;
  double denied = 0;
  std::optional<std::string> top_agent;
  std::optional<std::string> top_project;
};

// The two variants a phone may get: the detailed one adds the project (for phones with details).
struct RecapLines {
  std::string basic;
  std::string detailed;
  bool operator==(const RecapLines&) const = default;
};

// A week "YYYY-MM-DD" (month 01..12, day 01..31, no calendar check) and at least one session.
bool is_recap(const RecapIn& recap);
// 0 for a negative or non-finite value, else rounded half away from zero and capped.
uint64_t recap_count(double value, uint64_t cap);
// Unicode letters and digits, space, "-", "." and "_" (others skipped uncounted), the first 24,
// trimmed.
std::string agent_label(std::string_view agent);
// Both lines of a valid recap; none for anything else.
std::optional<RecapLines> recap_lines(const RecapIn& recap);
// Tells the phones there is no recap any more.
inline constexpr std::string_view kRecapWithdrawnLine = R"({"type":"recap"})";

struct ServiceItemIn {
  std::string label;
  std::string detail;
};

// One card of a connected service, as the page condenses it.
struct ServiceIn {
  std::string id;
  std::string title;
  std::string headline;
  std::vector<ServiceItemIn> items;
  std::optional<std::string> reason;
};

struct ServiceItem {
  std::string label;  // never empty
  std::string detail;
  bool operator==(const ServiceItem&) const = default;
};

struct ServiceCard {
  std::string id;  // one of PHONE_SERVICES
  std::string title;
  std::string headline;
  std::vector<ServiceItem> items;  // at most 3
  std::optional<std::string> reason;  // never empty
  bool operator==(const ServiceCard&) const = default;
};

inline constexpr std::size_t kMaxServiceItems = 3;

// The cards of known services, the first of each id, their texts cleaned and cut.
std::vector<ServiceCard> clean_services(const std::vector<ServiceIn>& services);
// {"type":"services","services":[…]} with the cards whose id is allowed, in card order; none when
// no card is left.
std::optional<std::string> services_line(const std::vector<ServiceCard>& cards, const std::vector<std::string>& allowed);
// Tells a phone that none of its cards is left.
inline constexpr std::string_view kNoServicesLine = R"({"type":"services","services":[]})";
