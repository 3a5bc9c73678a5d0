// The service pollers' answers: any 2xx body, read as the fetchers read it, through each card's
// reader (the first byte picks the service), and the card's data written out as it is emitted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/integrations/code_hosts.h"
#include "app/integrations/fetchers.h"
#include "app/integrations/integrations.h"
#include "app/integrations/json_members.h"

namespace {

// The replace handler matters because a body can carry strings that are not valid UTF-8. The
// default strict handler would throw on them and end the run, while this one writes a substitute
// character.
void written(const Json& value) { (void)value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Every element of the lists the fetchers look in: the body itself, or one of its members.
template <typename Read>
void each_element(const Json& body, Read read) {
  // A value that is not an array is passed over, so callers can hand in any member without
  // checking its type.
  auto over = [&](const Json& list) {
    if (list.is_array())
      for (const Json& element : list) read(element);
  };
  over(body);
  // Lists are looked for up to two members deep: [e], {"a": [e]} and {"a": {"b": [e]}} all reach
  // e, but a list inside another list is handed over whole as one element.
  if (body.is_object())
    for (const Json& member : body) {
      over(member);
      if (member.is_object())
        for (const Json& inner : member) over(inner);
    }
}

// For readers whose item is a struct that needs to_json first; the other cases get something
// written() takes directly.
template <typename Item>
void pr_items(const Json& body, Item reader) {
  each_element(body, [&](const Json& element) {
    if (auto item = reader(element)) written(to_json(*item));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no service to pick, and size - 1 below would wrap round.
  if (size == 0) return 0;
  const IntegrationAnswer answer{.status = 200, .body = std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
  const Json body = integration_body_json(answer);
  // Days since 1970-01-01, fixed rather than read from the clock so that an input gives the same
  // calendar on every run.
  constexpr int64_t kToday = 20'440;  // 2025-12-17
  switch (data[0] % 12) {
    case 0:
      each_element(body, [](const Json& e) { if (auto b = parse_calcom_booking(e)) written(*b); });
      break;
    case 1:
      each_element(body, [](const Json& e) { if (auto p = parse_notion_page(e)) written(*p); });
      break;
    case 2:
      each_element(body, [](const Json& e) { if (auto m = parse_resend_email(e)) written(*m); });
      break;
    case 3: {
      // Static, so the lambda can use it without a capture.
      static constexpr std::array<std::string_view, 3> kFinished{"READY", "ERROR", "CANCELED"};
      each_element(body, [](const Json& e) { if (auto d = parse_vercel_deployment(e, kFinished)) written(*d); });
      break;
    }
    case 4:
      each_element(body, [](const Json& e) { if (auto c = parse_stripe_charge(e)) written(*c); });
      break;
    case 5:
      (void)n8n_json_summary(&body);
      each_element(body, [](const Json& e) { (void)n8n_json_summary(&e); });
      break;
    case 6:
      pr_items(body, gitlab_pr_item);
      break;
    case 7:
      pr_items(body, gitea_pr_item);
      break;
    case 8: {
      // Counts are keyed by date text here and by day number in the next case, so each look-up
      // uses a different argument; a day without an entry counts as 0.
      const auto per_date = gitlab_event_counts(body);
      written(to_json(contribution_calendar(
          kToday,
          [&](int64_t, const std::string& date) {
            const auto found = per_date.find(date);
            return found == per_date.end() ? int64_t{0} : found->second;
          },
          0)));
      break;
    }
    case 9: {
      const auto per_day = gitea_heatmap_counts(body);
      written(to_json(contribution_calendar(
          kToday,
          [&](int64_t day, const std::string&) {
            const auto found = per_day.find(day);
            return found == per_day.end() ? int64_t{0} : found->second;
          },
          0)));
      break;
    }
    case 10:
      each_element(body, [](const Json& e) { (void)ci_state_text(gitlab_ci_state(json_members::text_member(e, "status"))); });
      break;
    default:
      each_element(body, [](const Json& e) { (void)ci_state_text(gitea_ci_state(json_members::text_member(e, "state"))); });
      break;
  }
  return 0;
}
