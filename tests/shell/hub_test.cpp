/*
 * Covers how start arguments are parsed and what a running instance does with those of a second
 * start. The fixture installs a recording emitter and a stub shortcut lookup, both process-wide,
 * so a test can call the handler and then read the events and the log. A shortcut the lookup
 * accepts becomes an event for the island; other starts go on to the hub.
 */
#include "app/shell/hub.h"

#include <gtest/gtest.h>

#include "app/foundation/paths.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

namespace {

using Args = std::vector<std::string>;

TEST(HubArgs, FindPageArg) {
  struct Case {
    Args args;
    std::optional<std::string> page;
  };
  // An empty value and a missing one differ: `--page ""` gives an empty string, a trailing
  // `--page` gives nullopt. A slash, a space or a non-ASCII letter makes the value invalid.
  const Case cases[] = {
      {{"nubix"}, std::nullopt},
      {{"nubix", "--page", "phone"}, "phone"},
      {{"nubix", "--page", "phone", "--shortcut"}, "phone"},
      {{"nubix", "--page", "phone", "--page", "general"}, "phone"},
      {{"nubix", "--page", "a/b", "--page", "general"}, std::nullopt},  // only the first counts
      {{"nubix", "--page", ""}, ""},
      {{"nubix", "--page"}, std::nullopt},
      {{"nubix", "--page", "dictation-2"}, "dictation-2"},
      {{"nubix", "--page", "ph one"}, std::nullopt},
      {{"nubix", "--page", "phöne"}, std::nullopt},
      {{"nubix", "--Page", "phone"}, std::nullopt},
      {{"nubix", "--page=phone"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_page_arg(c.args), c.page) << c.args.size();
}

TEST(HubArgs, FindShortcutArg) {
  EXPECT_EQ(find_shortcut_arg({"nubix", "--shortcut", "openChat"}), "openChat");
  EXPECT_EQ(find_shortcut_arg({"nubix", "--shortcut", "a", "--shortcut", "b"}), "a");
  EXPECT_EQ(find_shortcut_arg({"nubix", "--shortcut"}), std::nullopt);
  EXPECT_EQ(find_shortcut_arg({"nubix", "openChat"}), std::nullopt);
}

class SecondStartTest : public ::testing::Test {
 protected:
  // The hub flag outlives a test, so resetting it may itself emit an event; clearing afterwards
  // lets each test count from zero.
  void SetUp() override {
    set_event_emitter(events_);
    set_hub_visible(false);
    events_->clear();
    set_shortcut_lookup([](std::string_view id) { return id == "openChat" || id == "wardrobeToggle"; });
  }
  // Runs before the members are destroyed, so the process-wide hooks no longer refer to this
  // fixture when it goes.
  void TearDown() override {
    set_shortcut_lookup(nullptr);
    set_event_emitter(nullptr);
  }
  std::string log() { return test::read_file(local_data_dir() / "nubix.log"); }

  test::TempEnv env_;
  std::shared_ptr<test::RecordingEmitter> events_ = std::make_shared<test::RecordingEmitter>();
};

TEST_F(SecondStartTest, PortedShortcutRunsTheActionInsteadOfTheHub) {
  // Both switches are given and the shortcut wins: the missing-window line stays out of the log
  // because the hub is not tried.
  handle_second_instance({"nubix", "--shortcut", "openChat", "--page", "phone"}, "/");
  auto sent = events_->events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, "island");
  EXPECT_EQ(sent[0].event, "shortcut");
  EXPECT_EQ(sent[0].payload, "openChat");
  EXPECT_NE(log().find("shortcut openChat\n"), std::string::npos);
  EXPECT_EQ(log().find("Nubix window missing"), std::string::npos);
}

TEST_F(SecondStartTest, WardrobeToggleOpensTheWardrobe) {
  // This id also passes the lookup, but it reaches the island as an event of its own with a null
  // payload.
  handle_second_instance({"nubix", "--shortcut", "wardrobeToggle"}, "/");
  auto sent = events_->named("open-wardrobe");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].label, "island");
  EXPECT_TRUE(sent[0].payload.is_null());
}

TEST_F(SecondStartTest, UnknownOrUnportedShortcutFallsThroughToTheHub) {
  // In order: an id the lookup rejects, a known id in the wrong case, a switch without its value,
  // and no switch. One log line each makes the 4 below.
  for (const Args& args : {Args{"nubix", "--shortcut", "attachFrontWindow"}, Args{"nubix", "--shortcut", "openchat"},
                           Args{"nubix", "--shortcut"}, Args{"nubix"}}) {
    handle_second_instance(args, "/");
  }
  EXPECT_TRUE(events_->named("shortcut").empty());
  // No window shell in this test: the hub is missing, which is logged once per start.
  std::string text = log();
  size_t count = 0;
  for (size_t at = text.find("Nubix window missing"); at != std::string::npos; at = text.find("Nubix window missing", at + 1))
    ++count;
  EXPECT_EQ(count, 4u);
}

TEST_F(SecondStartTest, HubVisibleFlagChangesOnlyOnAChange) {
  // From the false set in SetUp, true, true, false, false holds two changes, hence two events.
  set_hub_visible(true);
  set_hub_visible(true);
  set_hub_visible(false);
  set_hub_visible(false);
  auto sent = events_->named("hub-visible");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].label, "settings");
  EXPECT_EQ(sent[0].payload, true);
  EXPECT_EQ(sent[1].payload, false);
  EXPECT_FALSE(hub_visible());
}

}  // namespace
