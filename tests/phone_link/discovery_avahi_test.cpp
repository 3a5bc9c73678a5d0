// The announcement on a real avahi daemon in namespaces of its own (tests/support/with-avahi): what
// avahi-browse resolves, the TXT strings in wire order, withdrawal, and the phone link's start and
// stop; and, without a daemon (tests/support/without-avahi), a link that runs unannounced.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "app/foundation/paths.h"
#include "app/foundation/runtime.h"
#include "app/foundation/secrets.h"
#include "app/phone_link/discovery.h"
#include "app/phone_link/phone_link.h"
#include "platform/fake/secret_store.h"
#include "tests/phone_link/stop_runtime.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

const std::string kFingerprint = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";

std::string avahi_mode() {
  const char* mode = std::getenv("NUBIX_AVAHI");
  return mode ? mode : "";
}

// The resolved "=" line avahi-browse gives for the instance, split at ";"; empty when none.
std::vector<std::string> resolved(const std::string& instance) {
  std::istringstream lines(test::capture("avahi-browse -rpt _bravik._tcp 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, ';');) fields.push_back(f);
    if (fields.size() >= 10 && fields[0] == "=" && fields[3] == instance) return fields;
  }
  return {};
}

std::vector<std::string> txt_in_wire_order(const std::string& instance) {
  const char* source = std::getenv("NUBIX_SOURCE_DIR");
  std::istringstream lines(test::capture("python3 " + std::string(source ? source : ".") +
                                         "/tests/phone_link/mdns_txt.py '" + instance + "._bravik._tcp.local'"));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

class AvahiAnnouncement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (avahi_mode() != "running") GTEST_SKIP() << "needs tests/support/with-avahi";
  }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }
  test::TempEnv env;
};

TEST_F(AvahiAnnouncement, AnnouncedOnIPv4AndWithdrawn) {
  auto announcer = avahi_announcer();
  const auto announcement = mdns_announcement("  Probe-Desk ", 4321, kFingerprint);
  ASSERT_TRUE(announcement.has_value());
  ASSERT_TRUE(announcer->announce_mdns(*announcement).has_value());

  std::vector<std::string> fields;
  ASSERT_TRUE(test::eventually_slowly([&] { return !(fields = resolved("Probe-Desk")).empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(fields[1], "lo");
  EXPECT_EQ(fields[2], "IPv4");
  EXPECT_EQ(fields[4], "_bravik._tcp");
  EXPECT_EQ(fields[5], "local");
  EXPECT_TRUE(fields[6].ends_with(".local")) << fields[6];  // the daemon's own host name
  EXPECT_EQ(fields[7], "127.0.0.1");
  EXPECT_EQ(fields[8], "4321");
  EXPECT_EQ(txt_in_wire_order("Probe-Desk"), (std::vector<std::string>{"v=1", "fp=0123456789abcdef"}));

  announcer->withdraw_mdns(*announcement);
  EXPECT_TRUE(test::eventually_slowly([&] { return resolved("Probe-Desk").empty(); }, std::chrono::seconds(20)));
  // A second withdrawal finds no responder.
  announcer->withdraw_mdns(*announcement);
}

TEST_F(AvahiAnnouncement, ABlankNameAnnouncesNubix) {
  auto announcer = avahi_announcer();
  AnnouncementSlot slot;
  announce_phone_link(*announcer, slot, " \t ", 4322, kFingerprint);
  std::vector<std::string> fields;
  ASSERT_TRUE(test::eventually_slowly([&] { return !(fields = resolved("Nubix")).empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(fields[8], "4322");
  withdraw_phone_link(*announcer, slot);
  EXPECT_TRUE(test::eventually_slowly([&] { return resolved("Nubix").empty(); }, std::chrono::seconds(20)));
}

// A daemon that stops answering: withdrawal gives up on each step after its wait and returns.
TEST_F(AvahiAnnouncement, WithdrawalDoesNotWaitForAStuckDaemon) {
  auto announcer = avahi_announcer();
  const auto announcement = mdns_announcement("Stuck", 4323, kFingerprint);
  ASSERT_TRUE(announcer->announce_mdns(*announcement).has_value());
  ASSERT_TRUE(test::eventually_slowly([&] { return !resolved("Stuck").empty(); }, std::chrono::seconds(20)));
  ASSERT_EQ(std::system("kill -STOP $(pidof avahi-daemon)"), 0);
  const auto start = std::chrono::steady_clock::now();
  announcer->withdraw_mdns(*announcement);  // would hang here for the bus's own timeout otherwise
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(std::system("kill -CONT $(pidof avahi-daemon)"), 0);
  // Far below the bus's 25 s default: the two bounded waits.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A daemon that does not answer: the announcement gives up after its wait instead of the bus's own
// 25 s per call, and the late one, once the daemon answers again, is withdrawn at once.
TEST_F(AvahiAnnouncement, AnnouncingDoesNotWaitForAStuckDaemon) {
  auto announcer = avahi_announcer();
  const auto announcement = mdns_announcement("Late", 4324, kFingerprint);
  ASSERT_EQ(std::system("kill -STOP $(pidof avahi-daemon)"), 0);
  const auto announced = announcer->announce_mdns(*announcement);
  ASSERT_EQ(std::system("kill -CONT $(pidof avahi-daemon)"), 0);
  ASSERT_FALSE(announced.has_value());
  EXPECT_EQ(announced.error(), "the mDNS responder did not answer within 2 s");
  // Once the daemon is back, a new announcement is made as usual; the late one never stays.
  const auto again = mdns_announcement("OnTime", 4325, kFingerprint);
  ASSERT_TRUE(announcer->announce_mdns(*again).has_value());
  ASSERT_TRUE(test::eventually_slowly([&] { return !resolved("OnTime").empty(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(test::eventually_slowly([&] { return resolved("Late").empty(); }, std::chrono::seconds(20)));
  announcer->withdraw_mdns(*again);
}

TEST_F(AvahiAnnouncement, ThePhoneLinkAnnouncesItsPortWhileItRuns) {
  set_credential_store(std::make_shared<platform::fake::MemoryCredentialStore>());
  PhoneLink link(link_secrets());
  ASSERT_TRUE(start_phone_link(link).has_value());
  uint16_t port = 0;
  {
    std::lock_guard lock(link.server_mutex);
    port = link.server->port;
  }
  EXPECT_NE(log().find("phone link: announced on the local network\n"), std::string::npos);
  const std::string name = computer_name();
  std::vector<std::string> fields;
  ASSERT_TRUE(test::eventually_slowly([&] { return !(fields = resolved(name)).empty(); }, std::chrono::seconds(20))) << name;
  EXPECT_EQ(fields[8], std::to_string(port));
  stop_phone_link(link);
  EXPECT_TRUE(test::eventually_slowly([&] { return resolved(name).empty(); }, std::chrono::seconds(20)));
  set_credential_store(nullptr);
}

TEST(NoAvahiDaemon, TheLinkRunsUnannounced) {
  if (avahi_mode() != "absent") GTEST_SKIP() << "needs tests/support/without-avahi";
  test::TempEnv env;
  set_credential_store(std::make_shared<platform::fake::MemoryCredentialStore>());
  PhoneLink link(link_secrets());
  ASSERT_TRUE(start_phone_link(link).has_value());
  EXPECT_TRUE(link_status(link, true).running);
  const std::string log = test::read_file(local_data_dir() / "nubix.log");
  EXPECT_NE(log.find("phone link: not announced on the local network: "), std::string::npos) << log;
  EXPECT_EQ(log.find("phone link: announced on the local network"), std::string::npos);
  stop_phone_link(link);
  EXPECT_FALSE(link_status(link, true).running);
  set_credential_store(nullptr);
}

}  // namespace
