/*
 * Checks two command-line predicates, one for a login start and one for the uninstall switch,
 * against tables of argument lists. An argument has to match whole, at whatever position, index 0
 * included: other letter case, a missing letter, a leading space or an attached "=value" gives
 * false.
 */
#include "app/shell/entry.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST(Entry, StartedAtLoginNeedsTheExactArgument) {
  struct Case {
    Args args;
    bool expected;
  };
  const Case cases[] = {
      {{"nubix", "--autostart"}, true},
      {{"--autostart"}, true},
      {{"nubix", "--page", "x", "--autostart"}, true},
      {{"nubix"}, false},
      {{"nubix", "--Autostart"}, false},
      {{"nubix", "--autostart=1"}, false},
      {{"nubix", "--autostar"}, false},
      {{"nubix", " --autostart"}, false},
  };
  // The last argument labels a failure, so every case needs a non-empty list: back() on an empty
  // vector is undefined.
  for (const auto& c : cases) EXPECT_EQ(started_at_login(c.args), c.expected) << c.args.back();
  EXPECT_FALSE(started_at_login());  // this test program was not started at login
}

TEST(Entry, UninstallSwitchNeedsTheExactArgument) {
  struct Case {
    Args args;
    bool expected;
  };
  const Case cases[] = {
      {{"nubix", "--uninstall-hooks"}, true},
      {{"--uninstall-hooks"}, true},
      {{"nubix", "--page", "x", "--uninstall-hooks"}, true},
      {{"nubix", "--uninstall-hooks", "--uninstall-hooks"}, true},
      {{"nubix", "--Uninstall-Hooks"}, false},
      {{"nubix", "--uninstall-hook"}, false},
      {{"nubix", "--uninstall-hooks=yes"}, false},
      {{"nubix"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_uninstall_switch(c.args), c.expected) << c.args.back();
}

}  // namespace
