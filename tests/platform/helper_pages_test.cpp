// The library nubix preloads into WebKit's helpers, in real processes: a copy of cat named as a
// WebKit helper, started with the library preloaded, as WebKit starts its network process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/helper_pages.h"
#include "tests/support/proc.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string library() { return std::string(std::getenv("NUBIX_BINARY_DIR")) + "/app/nubix-helper-pages.so"; }

int listen_as(pid_t server) {
  socklen_t len = 0;
  const sockaddr_un addr = platform::helper_pages_address(server, len);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) return -1;
  return fd;
}

bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Everything up to and including the first newline ("" when the peer closed first).
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (readable(fd, 30s) && ::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// A copy of cat under the helper's program name, the library preloaded; it echoes what it is
// given, so a line coming back means its main runs (and the library's start has run).
struct Helper {
  pid_t pid = -1;
  int in = -1, out = -1;
  Helper(const std::filesystem::path& folder, const std::string& program) {
    const auto file = folder / program;
    std::filesystem::copy_file("/bin/cat", file, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    std::string preload = "LD_PRELOAD=" + library();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("LD_PRELOAD=")) env.push_back(*e);
    env.push_back(preload.data());
    env.push_back(nullptr);
    std::string path = file.string();
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
  }
  bool main_runs() const {
    return ::write(in, "here\n", 5) == 5 && read_line(out) == "here\n";
  }
  bool has_thread() const { return test::thread_named(pid, "nubix-pages") > 0; }
  ~Helper() {
    if (in >= 0) ::close(in);  // cat ends at the end of its input
    if (pid > 0) test::wait_exit(pid, 10s);
    if (out >= 0) ::close(out);
  }
};

TEST(HelperPages, TheNetworkProcessAnswersItsParentWithThePagesItHandedBackUntilTheParentCloses) {
  test::TempEnv env;
  const int listener = listen_as(::getpid());
  ASSERT_GE(listener, 0) << std::strerror(errno);
  Helper helper(env.root(), platform::kNetworkProcessProgram);
  ASSERT_GT(helper.pid, 0);
  ASSERT_TRUE(readable(listener, 30s)) << "the helper never connected";
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  ASSERT_EQ(::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len), 0);
  EXPECT_EQ(peer.pid, helper.pid);
  ASSERT_TRUE(helper.main_runs());
  EXPECT_TRUE(helper.has_thread());

  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(::send(conn, &platform::kHelperPagesRequest, 1, MSG_NOSIGNAL), 1);
    const std::string line = read_line(conn);
    unsigned long long before = 0, after = 0, mappings = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "ok %llu %llu %llu\n", &before, &after, &mappings), 3) << line;
    EXPECT_GT(mappings, 0u) << line;
    EXPECT_GT(before, 0u) << line;
    // The program's own file (a fresh copy, mapped by nobody else) leaves at least.
    if (round == 0) {
      EXPECT_LT(after, before) << "nothing was handed back: " << line;
    }
    EXPECT_TRUE(helper.main_runs()) << "the program broke after handing its pages back";
  }
  // Anything but the request goes unanswered: the next line is the next request's answer.
  ASSERT_EQ(::send(conn, "?R", 2, MSG_NOSIGNAL), 2);
  EXPECT_TRUE(read_line(conn).starts_with("ok ")) << "a stray byte was answered";
  // The connection's end ends the thread.
  ::close(conn);
  EXPECT_TRUE(test::eventually([&] { return !helper.has_thread(); }, 30s)) << "the thread outlived its connection";
  EXPECT_TRUE(helper.main_runs());
  ::close(listener);
}

TEST(HelperPages, AnyOtherProgramGetsNoThreadAndNeverConnects) {
  test::TempEnv env;
  const int listener = listen_as(::getpid());
  ASSERT_GE(listener, 0) << std::strerror(errno);
  for (const char* program : {"WebKitWebProcess", "cat", "WebKitNetworkProcess2"}) {
    SCOPED_TRACE(program);
    Helper helper(env.root(), program);
    ASSERT_GT(helper.pid, 0);
    ASSERT_TRUE(helper.main_runs());
    EXPECT_FALSE(helper.has_thread());
    EXPECT_FALSE(readable(listener, 0ms)) << "it connected";
  }
  ::close(listener);
}

// Anybody may take a name in the abstract namespace before nubix does: such a server gets no
// answer, and the helper's thread ends.
TEST(HelperPages, AServerThatIsNotItsParentGetsNoAnswer) {
  test::TempEnv env;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  socklen_t len = 0;
  const sockaddr_un addr = platform::helper_pages_address(::getpid(), len);
  const pid_t impostor = ::fork();
  ASSERT_GE(impostor, 0);
  if (impostor == 0) {
    // Only system calls from here: the test program has threads.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0) ::_exit(3);
    if (::write(ready[1], "r", 1) != 1) ::_exit(3);
    const int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) ::_exit(3);
    (void)::send(conn, &platform::kHelperPagesRequest, 1, MSG_NOSIGNAL);  // it may have gone already
    char c = 0;
    ::_exit(::recv(conn, &c, 1, 0) > 0 ? 1 : 0);  // 0: closed without a word
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other server did not start";
  ::close(ready[0]);
  Helper helper(env.root(), platform::kNetworkProcessProgram);
  ASSERT_GT(helper.pid, 0);
  EXPECT_EQ(test::wait_exit(impostor, 30s), 0) << "the helper answered a server that is not its parent";
  EXPECT_TRUE(test::eventually([&] { return !helper.has_thread(); }, 30s));
  EXPECT_TRUE(helper.main_runs());
}

}  // namespace
