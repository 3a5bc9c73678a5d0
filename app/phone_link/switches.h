#pragma once
// What the user lets a paired phone use beyond the session list and approvals: fields of the
// settings record, read when a phone says hello. A change takes effect at the phone's next hello,
// which is why every change disconnects the phones.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/integrations/integration_ids.h"

// The service cards a phone can ever be shown, in the order they are listed.
inline constexpr std::array<std::string_view, 7> PHONE_SERVICES = {
    integration_stripe, integration_github, integration_vercel, integration_n8n,
    integration_resend, integration_notion, integration_calcom};

// The PHONE_SERVICES ids that `ids` holds (exact bytes), in table order, each once; others dropped.
std::vector<std::string> known_services(const std::vector<std::string>& ids);

class PhoneSwitches {
 public:
  virtual ~PhoneSwitches() = default;
  virtual bool details() const = 0;
  virtual bool answers() const = 0;
  virtual bool diffs() const = 0;
  virtual bool usage() const = 0;
  virtual bool recap() const = 0;
  virtual bool relay() const = 0;
  // known_services of the stored list.
  virtual std::vector<std::string> services() const = 0;
};

// The switches as the live settings record holds them; each call reads the record afresh.
std::shared_ptr<PhoneSwitches> settings_phone_switches();
