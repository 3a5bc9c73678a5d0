/*
 * Connects to a Unix stream socket on construction, then lets a test send bytes, end its writing
 * side and collect the reply until the server closes.
 */
#pragma once
// A minimal hook-pipe client for tests: the same one-line protocol nubix-hook speaks.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/program.h"

namespace test {

class HookClient {
 public:
  explicit HookClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HookClient() { close(); }
  HookClient(const HookClient&) = delete;
  HookClient& operator=(const HookClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // Without MSG_NOSIGNAL, a server that has already closed would end the whole test process
      // with SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Closes only the sending half: the server sees end of input, while read_all() can still
  // receive.
  void finish_writing() { ::shutdown(fd_, SHUT_WR); }
  // Everything the server writes until it closes.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so the destructor cannot close a number that has since been
    // reused.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace test
