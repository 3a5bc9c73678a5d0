/*
 * Turns the records the island publishes into compact JSON lines for the phones. The functions
 * keep no state and need no lock; their results depend on their arguments alone. Numbers are
 * clamped and rounded, texts are filtered and cut, and a usage or recap record without usable
 * content becomes nullopt, which the hub treats as a withdrawal. Service cards take two steps:
 * clean_services makes the form the hub can store and compare, and services_line later picks from
 * it what one phone may see.
 */
#include "app/phone_link/island_mirror.h"

#include <algorithm>
#include <cmath>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/phone_link/switches.h"
#include "app/phone_link/text_limits.h"

namespace {

// Counts go out as JSON integers: a whole double would be written as 38.0.
uint64_t rounded(double value) { return static_cast<uint64_t>(std::round(value)); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Plain digits do not have the alphabetic property, so the number categories are tested
// separately: "7" passes as a decimal digit and "½" as another kind of number.
bool is_label_char(UChar32 c) {
  if (c == ' ' || c == '-' || c == '.' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Nothing is checked here: the caller must have made sure that both positions exist and hold ASCII
// digits. In "2024-03-09", position 5 gives 3 and position 8 gives 9.
int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

}  // namespace

// The returned view points into the constant table, not at `id`, so it stays valid after the
// caller's text is gone.
std::optional<std::string_view> phone_outfit(std::string_view id) {
  const auto it = std::ranges::find(PHONE_OUTFITS, id);
  if (it == PHONE_OUTFITS.end()) return std::nullopt;
  return *it;
}

std::string prefs_line(std::string_view outfit) {
  Json line = Json::object();
  line["type"] = "prefs";
  line["outfit"] = outfit;
  return line.dump();
}

std::optional<Json> window_json(const std::optional<WindowIn>& window) {
  // The finite test has to come before the clamp, because NaN passes through std::clamp unchanged
  // and has no defined conversion to an integer.
  if (!window || !std::isfinite(window->used_pct) || window->resets_at == 0) return std::nullopt;
  Json out = Json::object();
  // A share of 37.5 goes out as 38, 120 as 100 and -3 as 0.
  out["pct"] = rounded(std::clamp(window->used_pct, 0.0, 100.0));
  out["resetsAt"] = window->resets_at;
  return out;
}

std::string plan_name(std::string_view plan_type) {
  // Every byte of a multi-byte character is outside ASCII, so walking bytes skips whole characters.
  std::string kept;
  for (char c : plan_type) {
    // The limit applies before the trimming, so leading spaces use up part of it: two spaces
    // followed by 20 letters give a name of 18 letters.
    if (kept.size() == 20) break;
    if (is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == ' ') kept.push_back(c);
  }
  const auto first = kept.find_first_not_of(' ');
  // Text that is empty or only spaces ends here; past this point both searches find a character
  // and the length below cannot wrap.
  if (first == std::string::npos) return "";
  return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

std::optional<Json> plan_json(const std::optional<PlanIn>& plan) {
  if (!plan) return std::nullopt;
  auto five_hour = window_json(plan->five_hour);
  auto seven_day = window_json(plan->seven_day);
  if (!five_hour && !seven_day) return std::nullopt;
  Json out = Json::object();
  if (five_hour) out["fiveHour"] = std::move(*five_hour);
  if (seven_day) out["sevenDay"] = std::move(*seven_day);
  if (plan->reset_credits) out["resetCredits"] = std::min<uint32_t>(*plan->reset_credits, 99);
  if (plan->plan_type) {
    // A name with no usable character leaves the key out instead of sending an empty text.
    if (std::string name = plan_name(*plan->plan_type); !name.empty()) out["plan"] = std::move(name);
  }
  if (plan->updated_at != 0) out["updatedAt"] = plan->updated_at;
  return out;
}

std::optional<std::string> usage_line(const UsageIn& usage) {
  auto claude = plan_json(usage.claude);
  auto codex = plan_json(usage.codex);
  if (!claude && !codex) return std::nullopt;
  Json line = Json::object();
  line["type"] = "usage";
  if (claude) line["claude"] = std::move(*claude);
  if (codex) line["codex"] = std::move(*codex);
  return line.dump();
}

bool is_recap(const RecapIn& recap) {
  const std::string_view week = recap.week;
  // The length is tested first, which keeps the fixed positions here and in two_digits within the
  // text.
  if (week.size() != 10 || week[4] != '-' || week[7] != '-') return false;
  for (std::size_t i = 0; i < week.size(); ++i)
    if (i != 4 && i != 7 && !is_ascii_digit(week[i])) return false;
  const int month = two_digits(week, 5);
  const int day = two_digits(week, 8);
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  // The count is judged after rounding, as it will be sent: 0.5 becomes 1 and passes, while 0.4
  // becomes 0 and fails.
  return std::isfinite(recap.sessions) && recap.sessions >= 0 && std::round(recap.sessions) >= 1;
}

uint64_t recap_count(double value, uint64_t cap) {
  if (!std::isfinite(value) || value < 0) return 0;
  const double whole = std::round(value);
  // The cap is compared while the value is still a double, because converting one beyond the range
  // of uint64_t is undefined. With a cap of 100'000, 250'000 gives 100'000 and 12.5 gives 13.
  if (whole >= static_cast<double>(cap)) return cap;
  return rounded(whole);
}

std::string agent_label(std::string_view agent) {
  std::string kept;
  std::size_t count = 0;
  // The limit counts characters, not bytes, so 24 kept characters can take up to 96 bytes of
  // UTF-8.
  for (int32_t at = 0, size = static_cast<int32_t>(agent.size()); at < size && count < 24;) {
    const int32_t start = at;
    UChar32 c = 0;
    // U8_NEXT moves `at` past one character and gives a negative value for malformed UTF-8, which
    // is skipped. `start` remembers where the character began, so its bytes are copied unchanged.
    U8_NEXT(reinterpret_cast<const uint8_t*>(agent.data()), at, size, c);
    if (c < 0 || !is_label_char(c)) continue;
    kept.append(agent.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    ++count;
  }
  return trim_unicode(kept);
}

std::optional<RecapLines> recap_lines(const RecapIn& recap) {
  if (!is_recap(recap)) return std::nullopt;
  constexpr uint64_t kCountCap = 10'000'000;
  Json line = Json::object();
  line["type"] = "recap";
  line["week"] = recap.week;
  // The cap equals 7 × 24 × 60, the minutes in a week.
  line["minutes"] = recap_count(recap.minutes, 10'080);
  line["sessions"] = recap_count(recap.sessions, 100'000);
  line["files"] = recap_count(recap.files, kCountCap);
  line["added"] = recap_count(recap.lines_added, kCountCap);
  line["removed"] = recap_count(recap.lines_removed, kCountCap);
  line["commands"] = recap_count(recap.commands, kCountCap);
  line["allowed"] = recap_count(recap.allowed, kCountCap);
  line["denied"] = recap_count(recap.denied, kCountCap);
  if (recap.top_agent) {
    if (std::string label = agent_label(*recap.top_agent); !label.empty()) line["topAgent"] = std::move(label);
  }
  RecapLines lines;
  // The basic line must be written before the project is added to the same object; otherwise
  // phones without details would receive the project name. When there is no usable project, both
  // lines are equal.
  lines.basic = line.dump();
  if (recap.top_project) {
    if (auto project = project_label(*recap.top_project)) line["project"] = std::move(*project);
  }
  lines.detailed = line.dump();
  return lines;
}

std::vector<ServiceCard> clean_services(const std::vector<ServiceIn>& services) {
  std::vector<ServiceCard> cards;
  for (const ServiceIn& in : services) {
    if (std::ranges::find(PHONE_SERVICES, std::string_view(in.id)) == PHONE_SERVICES.end()) continue;
    // The first card of an id wins even if a later one has more content, so an id occurs at most
    // once in the result.
    if (std::ranges::find(cards, in.id, &ServiceCard::id) != cards.end()) continue;
    ServiceCard card;
    card.id = in.id;
    card.title = clean_text(in.title, 24);
    card.headline = clean_text(in.headline, 40);
    if (in.reason) {
      if (std::string reason = clean_text(*in.reason, 80); !reason.empty()) card.reason = std::move(reason);
    }
    for (const ServiceItemIn& item : in.items) {
      // Only kept items count towards the limit. If the second of five labels cleans to nothing,
      // the first, third and fourth items are kept. An empty detail does not remove an item.
      if (card.items.size() == kMaxServiceItems) break;
      std::string label = clean_text(item.label, 60);
      if (label.empty()) continue;
      card.items.push_back({std::move(label), clean_text(item.detail, 60)});
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

std::optional<std::string> services_line(const std::vector<ServiceCard>& cards, const std::vector<std::string>& allowed) {
  Json list = Json::array();
  for (const ServiceCard& card : cards) {
    // The output follows the order of the cards, not of `allowed`, so equal cards give equal text
    // for a phone. The hub relies on this when it compares the lines before and after a change.
    if (std::ranges::find(allowed, card.id) == allowed.end()) continue;
    Json items = Json::array();
    for (const ServiceItem& item : card.items) {
      Json one = Json::object();
      one["label"] = item.label;
      one["detail"] = item.detail;
      items.push_back(std::move(one));
    }
    Json out = Json::object();
    out["id"] = card.id;
    out["title"] = card.title;
    out["headline"] = card.headline;
    out["items"] = std::move(items);
    if (card.reason) out["reason"] = *card.reason;
    list.push_back(std::move(out));
  }
  if (list.empty()) return std::nullopt;
  Json line = Json::object();
  line["type"] = "services";
  line["services"] = std::move(list);
  return line.dump();
}
