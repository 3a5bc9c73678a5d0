// The mDNS announcement record, and the announcing and withdrawing steps with a recording
// announcer: slot handling, order of calls and log lines.
#include <gtest/gtest.h>

#include "app/foundation/paths.h"
#include "app/phone_link/discovery.h"
#include "tests/support/temp_env.h"

namespace {

// 64 hex digits, of which the announcement publishes the first 16.
const std::string kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(MdnsAnnouncement, NameLabelAndFingerprint) {
  struct Case {
    std::string name, instance, host;
  };
  // The instance is the trimmed name, cut to 48 characters and trimmed again; the host turns each
  // character other than an ASCII letter or digit into "-", strips those at the ends and falls
  // back to "bravik". In the last case the cut leaves 47 x and a blank, so the instance is 47
  // long. The host comes from the uncut name and stops at 63 characters, the most a DNS label may
  // have: 47 + 2 + 14.
  const Case cases[] = {
      {"  Desk 1 \t", "Desk 1", "Desk-1.local."},
      {"\xc3\x84\xc3\x96\xc3\x9c", "\xc3\x84\xc3\x96\xc3\x9c", "bravik.local."},  // ÄÖÜ
      {"   ", "Nubix", "bravik.local."},
      {"", "Nubix", "bravik.local."},
      {"my.host_name", "my.host_name", "my-host-name.local."},
      {"--a--", "--a--", "a.local."},
      {"Caf\xc3\xa9 PC", "Caf\xc3\xa9 PC", "Caf--PC.local."},  // one "-" per character, not per byte
      {std::string(47, 'x') + " y" + std::string(20, 'z'), std::string(47, 'x'), std::string(47, 'x') + "-y" +
                                                                                  std::string(14, 'z') + ".local."},
  };
  for (const auto& c : cases) {
    const auto a = mdns_announcement(c.name, 47821, kFingerprint);
    ASSERT_TRUE(a.has_value()) << c.name;
    EXPECT_EQ(a->instance, c.instance) << c.name;
    EXPECT_EQ(a->host, c.host) << c.name;
    EXPECT_EQ(a->port, 47821);
  }
  // 48 characters, not bytes.
  std::string long_name;
  for (int i = 0; i < 60; ++i) long_name += "\xc3\xa9";
  const auto cut = mdns_announcement(long_name, 1, kFingerprint);
  // 48 two-byte characters.
  EXPECT_EQ(cut->instance.size(), 96u);

  using Props = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(mdns_announcement("pc", 1, kFingerprint)->properties, (Props{{"v", "1"}, {"fp", "0123456789abcdef"}}));
  // The blanks around it are trimmed, the letters made lower case, and 16 of the 18 digits kept.
  EXPECT_EQ(mdns_announcement("pc", 1, " ABCDEF0123456789AB ")->properties[1].second, "abcdef0123456789");
  // In order: one digit too few, a wrong last character, nothing, and a blank in the middle. The
  // second shows that all 64 characters are checked although only 16 are published.
  for (const std::string& bad : {std::string("0123456789abcde"), kFingerprint.substr(0, 63) + "g", std::string(),
                                std::string("0123456789abcdef").insert(8, " ")}) {
    const auto refused = mdns_announcement("pc", 1, bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), "the certificate fingerprint is not valid");
  }
}

// Records every call; announce fails while `fail` holds an error text.
class RecordingAnnouncer : public MdnsAnnouncer {
 public:
  std::expected<void, std::string> announce_mdns(const MdnsAnnouncement& a) override {
    // Recorded before the failure is returned, so a refused attempt also shows in the list.
    calls.push_back("announce " + a.instance);
    if (fail) return std::unexpected(*fail);
    return {};
  }
  void withdraw_mdns(const MdnsAnnouncement& a) override { calls.push_back("withdraw " + a.instance); }
  std::vector<std::string> calls;
  std::optional<std::string> fail;
};

class AnnounceSteps : public ::testing::Test {
 protected:
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }
  test::TempEnv env;
  RecordingAnnouncer announcer;
  AnnouncementSlot slot;
};

TEST_F(AnnounceSteps, ANewAnnouncementReplacesTheOldOne) {
  announce_phone_link(announcer, slot, "First", 1000, kFingerprint);
  // The slot still holds "First", so it is withdrawn before "Second" is announced; at no time are
  // both out.
  announce_phone_link(announcer, slot, "Second", 1001, kFingerprint);
  EXPECT_EQ(announcer.calls, (std::vector<std::string>{"announce First", "withdraw First", "announce Second"}));
  ASSERT_TRUE(slot.current.has_value());
  EXPECT_EQ(slot.current->instance, "Second");
  EXPECT_EQ(slot.current->port, 1001);
  // Empties the slot, which is what makes the second withdrawal below do nothing.
  withdraw_phone_link(announcer, slot);
  EXPECT_FALSE(slot.current.has_value());
  // Nothing announced: no call at all, and nothing logged by withdrawal.
  withdraw_phone_link(announcer, slot);
  EXPECT_EQ(announcer.calls.back(), "withdraw Second");
  EXPECT_EQ(announcer.calls.size(), 4u);
  const std::string text = log();
  std::size_t lines = 0;
  // Counts the success line by searching again from one past each hit; two means one for each
  // announcement.
  for (std::size_t at = text.find("phone link: announced on the local network\n"); at != std::string::npos;
       at = text.find("phone link: announced on the local network\n", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u);
}

TEST_F(AnnounceSteps, FailuresAreLoggedAndLeaveTheSlotAsThePartSays) {
  announce_phone_link(announcer, slot, "Kept", 1000, kFingerprint);
  // A bad fingerprint: nothing withdrawn, the slot keeps what it had.
  announce_phone_link(announcer, slot, "Other", 1000, "xyz");
  // The fingerprint is checked before the old announcement is touched, so a bad one costs nothing.
  EXPECT_EQ(slot.current->instance, "Kept");
  EXPECT_NE(log().find("phone link: not announced on the local network: the certificate fingerprint is not valid\n"),
            std::string::npos);
  // The responder refuses: the old one is withdrawn first, the slot ends empty.
  announcer.fail = "Daemon not running";
  announce_phone_link(announcer, slot, "Other", 1000, kFingerprint);
  // The list covers all three attempts: the one with the bad fingerprint made no call at all.
  EXPECT_EQ(announcer.calls, (std::vector<std::string>{"announce Kept", "withdraw Kept", "announce Other"}));
  // "Kept" is already withdrawn and "Other" never went out, so holding either would make a later
  // withdrawal act on something not announced.
  EXPECT_FALSE(slot.current.has_value());
  EXPECT_NE(log().find("phone link: not announced on the local network: Daemon not running\n"), std::string::npos);
}

}  // namespace
