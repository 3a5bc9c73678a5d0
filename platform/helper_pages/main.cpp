// Preloaded into WebKit's helper processes by nubix (platform/web_helpers.h). In the network
// process it gives nubix what the web extension gives it in the web process: on nubix's word once
// the start is over, the file pages touched only while starting (the ~170 libraries' start-up code
// and relocation reads) are handed back. Anywhere else it does nothing.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/helper_pages.h"
#include "platform/memory_trim.h"

namespace {

bool in_network_process() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  const std::string_view path(exe, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == platform::kNetworkProcessProgram;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string answer() {
  const auto released = platform::release_file_pages();
  if (!released) return "error " + released.error() + "\n";
  char line[96];
  std::snprintf(line, sizeof line, "ok %zu %zu %zu\n", released->pss_before, released->pss_after, released->mappings);
  return line;
}

// Connected to the parent's socket: answers each request until the parent closes it.
void* serve(void* parent_pid) {
  const pid_t parent = static_cast<pid_t>(reinterpret_cast<std::intptr_t>(parent_pid));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  socklen_t len = 0;
  const sockaddr_un addr = platform::helper_pages_address(parent, len);
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  // Anybody may hold a name in the abstract namespace: only the parent itself is answered.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0 && peer.pid == parent &&
      peer.uid == ::getuid()) {
    for (;;) {
      char request = 0;
      const ssize_t n = ::recv(fd, &request, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (request == platform::kHelperPagesRequest && !write_all(fd, answer())) break;
    }
  }
  ::close(fd);
  return nullptr;
}

__attribute__((constructor)) void start() {
  if (!in_network_process()) return;
  const pid_t parent = ::getppid();
  if (parent <= 1) return;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attr, serve, reinterpret_cast<void*>(static_cast<std::intptr_t>(parent))) == 0)
    pthread_setname_np(thread, "nubix-pages");
  pthread_attr_destroy(&attr);
}

}  // namespace
