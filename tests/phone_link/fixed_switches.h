#pragma once
// Phone switches with values fixed by the test, in place of the settings record.
#include <string>
#include <vector>

#include "app/phone_link/switches.h"

namespace test {

struct SwitchValues {
  bool details = false, answers = false, diffs = false, usage = false, recap = false, relay = false;
  std::vector<std::string> services;
};

struct FixedSwitches final : public PhoneSwitches {
  explicit FixedSwitches(SwitchValues values) : v(std::move(values)) {}
  SwitchValues v;
  bool details() const override { return v.details; }
  bool answers() const override { return v.answers; }
  bool diffs() const override { return v.diffs; }
  bool usage() const override { return v.usage; }
  bool recap() const override { return v.recap; }
  bool relay() const override { return v.relay; }
  std::vector<std::string> services() const override { return v.services; }
};

}  // namespace test
