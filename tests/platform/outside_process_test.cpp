/*
 * Checks what can be learned about, and done to, a process known by its pid, and who owns a
 * listening loopback port. The live cases use a real sleep child and a real listener in the test
 * process, so the expected pid, uid and image are known beforehand. The last case gives the parser
 * a fixed table text instead.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/loopback_tcp.h"
#include "platform/outside_process.h"
#include "platform/process.h"
#include "platform/process_snapshot.h"

namespace {

using namespace std::chrono_literals;

// Sixty seconds is far longer than any wait below, so a child that has ended was ended by the
// test.
platform::Process start_sleeper() {
  auto child = platform::spawn({"sleep", {"60"}});
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

// A listener on an ephemeral loopback port of this process.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    // The address was bound with port 0, so the kernel picked a free port and it has to be read
    // back.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd); }
};

TEST(OutsideProcess, HeldProcessIsSeenEndingAndCanBeKilled) {
  auto child = start_sleeper();
  auto held = platform::OutsideProcess::open(static_cast<uint32_t>(child.pid()));
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(held->pid(), static_cast<uint32_t>(child.pid()));
  EXPECT_FALSE(held->ended());
  EXPECT_TRUE(held->kill_and_wait(5s));
  // The child is still unreaped here, as the reap below shows, so ended() has to count a zombie as
  // ended.
  EXPECT_TRUE(held->ended());
  auto status = child.reap(5000ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signalled);
}

TEST(OutsideProcess, GonePidIsRefusedWithTheSystemText) {
  auto child = start_sleeper();
  const auto pid = static_cast<uint32_t>(child.pid());
  ASSERT_TRUE(child.kill().has_value());
  // Killing is not enough: until it is reaped, the pid still names a zombie and a lookup could
  // find it.
  ASSERT_TRUE(child.reap(5000ms).has_value());
  auto held = platform::OutsideProcess::open(pid);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), "No such process");
  EXPECT_FALSE(platform::process_start_time(pid).has_value());
  EXPECT_FALSE(platform::process_uid(pid).has_value());
}

TEST(OutsideProcess, StartTimeUidAndImageOfALiveProcess) {
  const auto before = std::chrono::system_clock::now();
  auto child = start_sleeper();
  const auto pid = static_cast<uint32_t>(child.pid());
  const auto started = platform::process_start_time(pid);
  ASSERT_TRUE(started.has_value()) << started.error();
  // Clock ticks and the boot time's whole seconds make the reading coarse by up to a second.
  EXPECT_GT(*started, before - 2s);
  EXPECT_LT(*started, std::chrono::system_clock::now() + 2s);
  EXPECT_EQ(platform::process_uid(pid), getuid());
  const auto image = platform::process_image_path(pid);
  ASSERT_TRUE(image.has_value());
  // The folder of sleep depends on the system and PATH, so only the last part is compared.
  EXPECT_TRUE(image->ends_with("/sleep"));
}

TEST(OutsideProcess, TheListeningSocketIsFoundInItsOwnerOnly) {
  Listener listener;
  const auto listeners = platform::loopback_listeners(listener.port);
  ASSERT_TRUE(listeners.has_value());
  ASSERT_EQ(listeners->size(), 1u);
  EXPECT_EQ(listeners->front().uid, getuid());
  EXPECT_NE(listeners->front().inode, 0u);
  EXPECT_TRUE(platform::process_holds_socket(static_cast<uint32_t>(getpid()), listeners->front().inode));
  auto child = start_sleeper();
  // The sleeper starts while the listener is open, but the socket is close-on-exec and must not be
  // found in it.
  EXPECT_FALSE(platform::process_holds_socket(static_cast<uint32_t>(child.pid()), listeners->front().inode));
}

TEST(LoopbackListeners, TableLinesGiveUidAndInode) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:5B2C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
      "   1: 0100007F:5B2C 0100007F:9999 01 00000000:00000000 00:00000000 00000000  1000        0 4243 1 0\n"
      "   2: 0200007F:5B2C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 4244 1 0\n";
  const auto found = platform::loopback_listeners(tcp, "", 0x5B2C);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].uid, 1000u);
  EXPECT_EQ(found[0].inode, 4242u);
  EXPECT_EQ(platform::loopback_listener_uids(tcp, "", 0x5B2C), std::vector<unsigned>{1000u});
}

}  // namespace
