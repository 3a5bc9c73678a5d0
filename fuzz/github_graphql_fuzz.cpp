// GitHub's GraphQL answer as the pulse and activity tasks read it: any body to the whole answer
// (an object with a "data" object, or nothing), then its pulse, its calendar, the alerts between
// pulses and the card's JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/foundation/json_read.h"
#include "app/integrations/github_pulse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Json answer = read_json_or_discarded(std::string_view(reinterpret_cast<const char*>(data), size));
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("data") || !answer["data"].is_object()) return 0;
  const Json& body = answer["data"];
  constexpr uint64_t kFetchedAt = 1'765'000'000'000;
  if (auto pulse = read_github_pulse(body, kFetchedAt)) {
    (void)pulse_has_pending(*pulse);
    (void)to_json(*pulse).dump(-1, ' ', false, Json::error_handler_t::replace);
    (void)to_json(github_alerts(GitHubPulse{}, *pulse)).dump(-1, ' ', false, Json::error_handler_t::replace);
    // Nothing changed between a pulse and itself: no alert.
    if (!github_alerts(*pulse, *pulse).empty()) __builtin_trap();
  }
  if (auto activity = read_github_activity(body, kFetchedAt))
    (void)to_json(*activity).dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}
