/*
 * Checks the single-instance handshake from the bottom up: the uid rule, the encoding of a second
 * start, the socket name, then real claims and hand-offs. The live tests keep one order: claim a
 * fresh name, start the owner with a callback, hand over as a client, then look at what the
 * callback recorded. That record is shared between the callback and the test body, so it carries
 * its own mutex and condition variable. The cross-user test forks children that switch uid and is
 * skipped unless run as root.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

using platform::SecondStart;

TEST(SingleInstancePeerCheck, AcceptsOnlyTheSameKnownUid) {
  struct Case {
    uid_t own;
    std::optional<uid_t> peer;
    bool allowed;
  };
  // Root gets no exception in either direction: own 1000 with peer 0 is refused, and so is own 0
  // with peer 1000. An unknown peer is refused even when own is 0, so nullopt must not be treated
  // as uid 0.
  const Case cases[] = {
      {1000, 1000, true}, {1000, 1001, false}, {1000, 0, false}, {0, 0, true},
      {0, 1000, false},   {1000, std::nullopt, false}, {0, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::instance_peer_allowed(c.own, c.peer), c.allowed)
        << c.own << " vs " << (c.peer ? std::to_string(*c.peer) : "unknown");
}

TEST(SingleInstanceWire, RoundTripsArgumentsAndFolder) {
  // The rows hold what a careless encoding would lose: spaces, multi-byte text, an empty folder,
  // and empty arguments in the middle and at the end. The third row must come back as four
  // arguments, not two.
  const SecondStart cases[] = {
      {{"/usr/bin/nubix"}, "/home/a"},
      {{"/usr/bin/nubix", "--page", "phone"}, "/tmp/with space"},
      {{"nubix", "", "--page", ""}, ""},
      {{"nubix", "--shortcut", "openChat", "ünïcode ✓"}, "/ä"},
  };
  for (const auto& c : cases) {
    auto back = platform::decode_second_start(platform::encode_second_start(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, c.args);
    EXPECT_EQ(back->working_dir, c.working_dir);
  }
  // Empty input is a decoding failure, not a start without arguments.
  EXPECT_FALSE(platform::decode_second_start(""));
}

TEST(SingleInstanceWire, NameDependsOnUserAndProfile) {
  auto a = platform::instance_socket_name(1000, "/home/a/.local/share/Nubix");
  EXPECT_TRUE(a.starts_with("nubix-single-1000-"));
  EXPECT_EQ(a, platform::instance_socket_name(1000, "/home/a/.local/share/Nubix"));
  EXPECT_NE(a, platform::instance_socket_name(1001, "/home/a/.local/share/Nubix"));
  EXPECT_NE(a, platform::instance_socket_name(1000, "/tmp/test/Nubix"));
}

// The pid keeps parallel test processes apart, since an unseeded rand() gives each of them the
// same sequence; rand() separates the names within one process.
std::string unique_name() { return "nubix-single-test-" + std::to_string(::getpid()) + "-" + std::to_string(rand()); }

struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SecondStart> starts;

  auto callback() {
    return [this](SecondStart s) {
      std::lock_guard lock(mutex);
      starts.push_back(std::move(s));
      cv.notify_all();
    };
  }
  // Checks the count before sleeping, so starts that arrived earlier also satisfy it. Returns
  // false if fewer than n are there after five seconds; more than n still counts as success.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return starts.size() >= n; });
  }
};

TEST(SingleInstance, LaterStartHandsOverToTheOwner) {
  const auto name = unique_name();
  // Preset to the opposite of the expected result, so the check below proves that the claim wrote
  // it.
  bool running = true;
  auto owner = platform::claim_instance(name, &running);
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_FALSE(running);
  Received got;
  (*owner)->start(got.callback());

  bool second_running = false;
  auto second = platform::claim_instance(name, &second_running);
  EXPECT_FALSE(second);
  EXPECT_TRUE(second_running);

  auto handed = platform::hand_over(name, {{"nubix", "--page", "phone"}, "/work dir"});
  ASSERT_TRUE(handed) << handed.error();
  auto again = platform::hand_over(name, {{"nubix"}, "/"});
  ASSERT_TRUE(again) << again.error();
  // Both starts must be in before the list is indexed.
  ASSERT_TRUE(got.wait_for(2));
  EXPECT_EQ(got.starts[0].args, (std::vector<std::string>{"nubix", "--page", "phone"}));
  EXPECT_EQ(got.starts[0].working_dir, "/work dir");
  EXPECT_EQ(got.starts[1].args, std::vector<std::string>{"nubix"});

  // Nothing stays behind: once the owner is gone the name is free again.
  owner->reset();
  EXPECT_FALSE(platform::hand_over(name, {{"nubix"}, "/"}));
  auto next = platform::claim_instance(name, &running);
  EXPECT_TRUE(next) << next.error();
}

// An owner that is ending closes hand-offs unanswered; the later start learns that the owner is
// leaving (so it claims the name again) instead of being swallowed.
TEST(SingleInstance, AnEndingOwnerSendsLaterStartsOn) {
  const auto name = unique_name();
  auto owner = platform::claim_instance(name, nullptr);
  ASSERT_TRUE(owner) << owner.error();
  Received got;
  (*owner)->start(got.callback());
  (*owner)->refuse_hand_offs();

  bool leaving = false;
  auto handed = platform::hand_over(name, {{"nubix"}, "/"}, &leaving);
  EXPECT_FALSE(handed);
  EXPECT_TRUE(leaving);
  {
    // The hand-off failed for the client; this checks that the owner's callback did not see it
    // either.
    std::lock_guard lock(got.mutex);
    EXPECT_TRUE(got.starts.empty());
  }
  owner->reset();
  bool running = true;
  auto next = platform::claim_instance(name, &running);
  EXPECT_TRUE(next) << next.error();
  EXPECT_FALSE(running);

  // With nobody on the name a hand-over fails as leaving too: claiming again is the way on.
  next->reset();
  EXPECT_FALSE(platform::hand_over(name, {{"nubix"}, "/"}, &leaving));
  EXPECT_TRUE(leaving);
}

// Forks a child that becomes `uid` and runs fn; returns the child's exit status.
template <typename F>
int as_other_user(uid_t uid, F fn) {
  // The child works on a copy of the memory, so nothing fn changes reaches the parent; only the
  // exit status does.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because a process that has given up root can no longer change it.
    // _exit keeps the child from running the test program's exit handlers.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 98 stands for a child that did not exit normally, for example one killed by a signal. Like 99,
  // it fails a caller that expects 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST(SingleInstance, AnotherUsersHandOffIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto name = unique_name();
  auto owner = platform::claim_instance(name, nullptr);
  ASSERT_TRUE(owner) << owner.error();
  Received got;
  (*owner)->start(got.callback());

  // A raw client of another uid: it sends a hand-off and must get no "ok".
  int rc = as_other_user(65534, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name starts at the second byte; the leading zero left by the initialiser puts it in
    // Linux's abstract namespace, with no file on disk.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length stops at the end of the name, because trailing zeros would count as part of an
    // abstract name.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return 2;
    auto msg = platform::encode_second_start({{"nubix", "--page", "evil"}, "/"});
    // MSG_NOSIGNAL turns a connection the owner already closed into an error return; a SIGPIPE
    // would kill the child and be reported as 98.
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) < 0) return 0;  // already refused
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Any byte read counts as an answer; end of file and a read error both count as refusal.
    return n > 0 ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the owner answered another user";
  // The ordinary client of another uid refuses to hand its arguments to our socket.
  int client_rc = as_other_user(65534, [&] { return platform::hand_over(name, {{"nubix"}, "/"}) ? 1 : 0; });
  EXPECT_EQ(client_rc, 0);

  // The owner is still there for its own user.
  ASSERT_TRUE(platform::hand_over(name, {{"nubix", "--page", "general"}, "/"}));
  ASSERT_TRUE(got.wait_for(1));
  std::lock_guard lock(got.mutex);
  // Exactly one entry, so neither attempt by the other uid reached the callback.
  ASSERT_EQ(got.starts.size(), 1u);
  EXPECT_EQ(got.starts[0].args.back(), "general");
}

}  // namespace
