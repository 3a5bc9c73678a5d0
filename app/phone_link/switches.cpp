/*
 * Answers what a phone may use by reading the live settings record. Each getter takes its own
 * settings snapshot, so two calls in a row can fall on either side of a settings change.
 */
#include "app/phone_link/switches.h"

#include <algorithm>

#include "app/foundation/settings_live.h"

std::vector<std::string> known_services(const std::vector<std::string>& ids) {
  std::vector<std::string> known;
  // Walking the table rather than `ids` gives the table's order and drops repeats: notion, github,
  // github comes out as github, notion.
  for (std::string_view id : PHONE_SERVICES)
    if (std::ranges::find(ids, id) != ids.end()) known.emplace_back(id);
  return known;
}

namespace {

class SettingsPhoneSwitches final : public PhoneSwitches {
 public:
  bool details() const override { return settings_snapshot().phoneDetails; }
  bool answers() const override { return settings_snapshot().phoneAnswers; }
  bool diffs() const override { return settings_snapshot().phoneDiffs; }
  bool usage() const override { return settings_snapshot().phoneUsage; }
  bool recap() const override { return settings_snapshot().phoneRecap; }
  bool relay() const override { return settings_snapshot().phoneRelay; }
  // Copied under the settings lock, filtered after it is released.
  std::vector<std::string> services() const override { return known_services(settings_snapshot().phoneServices); }
};

}  // namespace

std::shared_ptr<PhoneSwitches> settings_phone_switches() { return std::make_shared<SettingsPhoneSwitches>(); }
