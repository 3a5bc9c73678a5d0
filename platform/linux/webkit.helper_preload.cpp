// LD_PRELOAD for WebKit's helper processes (platform/web_helpers.h). They take this process's
// environment when WebKit starts them, which is while the first view is made; the entry is a
// buffer of our own, put in before the program has threads and emptied in place once the helpers
// run: no entry moves and nothing is freed under a thread reading the environment, and an empty
// LD_PRELOAD preloads nothing.
#include <glib-unix.h>
#include <link.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/helper_pages.h"
#include "platform/hook_pipe.h"
#include "platform/linux/webkit_view.h"
#include "platform/web_helpers.h"

namespace platform {

namespace {

constexpr std::string_view kVoice = "/libflite_cmu_time_awb.so.1";
constexpr std::string_view kName = "LD_PRELOAD=";
char preload_entry[4096] = "LD_PRELOAD=";
bool preload_set = false;
// The socket the network process's preloaded library connects to, until the start is over.
int helper_listener = -1;

bool add_to_entry(std::string_view path) {
  const std::size_t used = std::strlen(preload_entry);
  const bool first = used == kName.size();
  if (path.empty() || used + path.size() + 2 > sizeof preload_entry) return false;
  char* end = preload_entry + used;
  if (!first) *end++ = ' ';
  std::memcpy(end, path.data(), path.size());
  end[path.size()] = '\0';
  return true;
}

// The voice as this process loaded it (WebKit's libraries name it): the helpers, which link the
// same libraries, load that very file.
int find_voice(dl_phdr_info* info, size_t, void*) {
  const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
  if (!name.ends_with(kVoice)) return 0;
  add_to_entry(name);
  return 1;
}

// Our library for the network process: beside the program, or where the build put it (test
// programs live elsewhere in the build tree).
std::string helper_pages_library() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "nubix-helper-pages.so";
    if (::access(beside.c_str(), R_OK) == 0) return beside.string();
  }
  return ::access(NUBIX_HELPER_PAGES_BUILT, R_OK) == 0 ? NUBIX_HELPER_PAGES_BUILT : "";
}

int listen_for_helpers() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t len = 0;
  const sockaddr_un addr = helper_pages_address(::getpid(), len);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One helper's answer, read on the main loop as it comes.
struct PendingAnswer {
  int fd = -1;
  std::string text;
  std::function<void(std::string)> report;
};

void report_answer(const PendingAnswer& pending) {
  const std::string_view line(pending.text);
  unsigned long long before = 0, after = 0, mappings = 0;
  if (std::sscanf(pending.text.c_str(), "ok %llu %llu %llu", &before, &after, &mappings) == 3) {
    pending.report(webkit::describe_released("the network process", ReleasedPages{before, after, mappings}));
  } else if (line.starts_with("error ")) {
    pending.report("memory: the network process kept its start-up pages: " + std::string(line.substr(6)));
  } else {
    pending.report("memory: the network process kept its start-up pages: no answer");
  }
}

gboolean on_answer(gint fd, GIOCondition, gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n > 0) pending->text.append(buf, static_cast<std::size_t>(n));
  const bool whole = pending->text.find('\n') != std::string::npos;
  if (!whole && n > 0 && pending->text.size() < 4096) return G_SOURCE_CONTINUE;
  if (whole) pending->text.resize(pending->text.find('\n'));
  report_answer(*pending);
  ::close(fd);  // the helper's thread ends with the connection
  delete pending;
  return G_SOURCE_REMOVE;
}

}  // namespace

void prepare_web_helpers() {
  if (preload_set || std::getenv("LD_PRELOAD")) return;
  dl_iterate_phdr(find_voice, nullptr);
  const std::string library = helper_pages_library();
  if (!library.empty() && add_to_entry(library)) helper_listener = listen_for_helpers();
  if (std::strlen(preload_entry) == kName.size()) return;
  preload_set = ::putenv(preload_entry) == 0;
}

namespace webkit {

void web_helpers_started() {
  gtk_gl_entry_done();
  if (preload_set) std::atomic_ref<char>(preload_entry[kName.size()]).store('\0', std::memory_order_relaxed);
}

void release_helper_pages(std::function<void(std::string)> report) {
  if (helper_listener < 0) return;
  for (;;) {
    const int fd = ::accept4(helper_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) break;
    const auto peer = peer_credentials(fd);
    if (!peer || !is_own_user(*peer) || ::send(fd, &kHelperPagesRequest, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
      ::close(fd);
      continue;
    }
    g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_answer,
                  new PendingAnswer{fd, {}, report});
  }
  // Once per start, as for the web process: a helper that connects later finds no socket.
  ::close(helper_listener);
  helper_listener = -1;
}

}  // namespace webkit

}  // namespace platform
