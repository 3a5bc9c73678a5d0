// The end signals through a self-pipe: the handler only writes the signal number (async-signal
// safe) and puts the default action back; a thread reads it and makes the call.
#include "platform/end_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<int> g_write_end{-1};

void on_signal(int sig) {
  const int saved = errno;
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int s : kSignals) {
    struct sigaction now{};
    if (::sigaction(s, nullptr, &now) == 0 && now.sa_handler == on_signal) ::sigaction(s, &dfl, nullptr);
  }
  const int fd = g_write_end.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

class Watch final : public EndSignalWatch {
 public:
  Watch(int read_end, int write_end, int stop_read, int stop_write, std::function<void(int)> on_end)
      : read_end_(read_end), write_end_(write_end), stop_read_(stop_read), stop_write_(stop_write) {
    thread_ = std::thread([this, cb = std::move(on_end)] { loop(cb); });
  }
  ~Watch() override {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int s : kSignals) {
      struct sigaction now{};
      if (::sigaction(s, nullptr, &now) == 0 && now.sa_handler == on_signal) ::sigaction(s, &dfl, nullptr);
    }
    g_write_end = -1;
    const char c = 0;
    [[maybe_unused]] auto n = ::write(stop_write_, &c, 1);
    thread_.join();
    for (int fd : {read_end_, write_end_, stop_read_, stop_write_}) ::close(fd);
  }

 private:
  void loop(const std::function<void(int)>& cb) {
    pthread_setname_np(pthread_self(), "end-signals");
    for (;;) {
      pollfd p[2] = {{read_end_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
      const int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (p[1].revents & POLLIN)) return;
      unsigned char sig = 0;
      if (::read(read_end_, &sig, 1) == 1) {
        cb(sig);
        return;
      }
    }
  }

  int read_end_, write_end_, stop_read_, stop_write_;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<EndSignalWatch>, std::string> watch_end_signals(std::function<void(int)> on_end) {
  int p[2], stop[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    const std::string error = std::string("pipe: ") + std::strerror(errno);
    ::close(p[0]);
    ::close(p[1]);
    return std::unexpected(error);
  }
  g_write_end = p[1];
  auto watch = std::make_unique<Watch>(p[0], p[1], stop[0], stop[1], std::move(on_end));
  struct sigaction act{};
  act.sa_handler = on_signal;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  for (int s : kSignals) sigaddset(&act.sa_mask, s);
  for (int s : kSignals) {
    // A signal the starter chose to ignore (nohup's SIGHUP) stays ignored.
    struct sigaction old{};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    if (::sigaction(s, &act, nullptr) != 0) return std::unexpected(std::string("sigaction: ") + std::strerror(errno));
  }
  return watch;
}

}  // namespace platform
