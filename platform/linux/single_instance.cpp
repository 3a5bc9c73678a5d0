// Single instance over an abstract Unix socket "\0<name>": no file to go stale, no bus needed.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace platform {
namespace {

constexpr size_t kMaxMessage = 1 << 20;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

socklen_t make_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);  // sun_path[0] = 0: abstract
  // The exact length matters: an abstract name is all the bytes counted here, with no ending NUL.
  // For the name ab it is 2 + 1 + 2 = 5.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// The kernel fills in these credentials, so the peer can't choose the uid it shows.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Reads until the peer shuts its side or the deadline passes.
std::optional<std::string> read_all(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error here instead of a SIGPIPE that would
    // end the process; hand_over looks at that errno.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Owns the bound socket, and with it the name, for as long as it lives. One thread serves the
// hand-overs one after another and runs the on_start callback itself, so that callback must not
// destroy the listener, whose destructor joins the thread.
class Listener final : public InstanceListener {
 public:
  explicit Listener(Fd fd) : fd_(std::move(fd)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      wake_read_ = Fd(p[0]);
      wake_write_ = Fd(p[1]);
    }
  }
  ~Listener() override {
    if (thread_.joinable()) {
      char c = 0;
      // The byte makes the wake pipe readable, which ends the poll in loop(). A hand-over already
      // being served is finished first.
      [[maybe_unused]] auto n = ::write(wake_write_.fd, &c, 1);
      thread_.join();
    }
  }

  void start(std::function<void(SecondStart)> on_start) override {
    if (thread_.joinable()) return;
    thread_ = std::thread([this, cb = std::move(on_start)] { loop(cb); });
  }

  void refuse_hand_offs() override { refusing_ = true; }

 private:
  void loop(const std::function<void(SecondStart)>& cb) {
    pthread_setname_np(pthread_self(), "single-instance");
    const uid_t own = ::getuid();
    for (;;) {
      pollfd p[2] = {{fd_.fd, POLLIN, 0}, {wake_read_.fd, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (p[1].revents & POLLIN)) return;
      Fd conn(::accept4(fd_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.fd < 0) continue;
      if (!instance_peer_allowed(own, peer_uid(conn.fd))) continue;  // closed unanswered
      if (refusing_) continue;  // closed unanswered: the later start takes the name once it is free
      auto bytes = read_all(conn.fd, 2000);
      // refuse_hand_offs() may have been called during the read, so the flag is looked at again.
      // Closing without an ok gives the sender an empty answer, which hand_over reports through
      // owner_leaving.
      if (!bytes || refusing_) continue;
      auto start = decode_second_start(*bytes);
      if (!start) continue;
      // Answered before the callback runs, so the second start need not wait for it.
      write_all(conn.fd, "ok");
      cb(std::move(*start));
    }
  }

  Fd fd_;
  Fd wake_read_, wake_write_;
  std::atomic<bool> refusing_{false};
  std::thread thread_;
};

}  // namespace

bool instance_peer_allowed(uid_t own_uid, std::optional<uid_t> peer) { return peer.has_value() && *peer == own_uid; }

std::string instance_socket_name(uid_t uid, std::string_view profile_dir) {
  // FNV-1a of the profile folder: two profiles (tests set their own folders) are two instances.
  uint32_t h = 2166136261u;
  for (unsigned char c : profile_dir) {
    h ^= c;
    h *= 16777619u;
  }
  char hex[9];
  // Eight hex digits and the ending NUL fill the nine chars.
  std::snprintf(hex, sizeof hex, "%08x", h);
  return "nubix-single-" + std::to_string(uid) + "-" + hex;
}

std::string encode_second_start(const SecondStart& start) {
  // NUL-separated: working folder, then each argument. Arguments of a process hold no NUL.
  std::string out = start.working_dir;
  for (const auto& a : start.args) {
    out.push_back('\0');
    out += a;
  }
  return out;
}

// Reverses encode_second_start. The folder /w with the arguments a and an empty one travels as /w,
// NUL, a, NUL. After the last NUL nothing is left, yet the loop body still adds that empty rest,
// so empty arguments survive the trip.
std::optional<SecondStart> decode_second_start(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  SecondStart s;
  size_t nul = bytes.find('\0');
  s.working_dir = std::string(bytes.substr(0, nul));
  while (nul != std::string_view::npos) {
    bytes.remove_prefix(nul + 1);
    nul = bytes.find('\0');
    s.args.emplace_back(bytes.substr(0, nul));
  }
  return s;
}

// Binding is the claim itself: the kernel lets one socket hold the name, so two starts at once
// cannot both win, and the name is free again once that socket is closed. Failures other than a
// taken name leave already_running false.
std::expected<std::unique_ptr<InstanceListener>, std::string> claim_instance(const std::string& name,
                                                                              bool* already_running) {
  if (already_running) *already_running = false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return std::unexpected(sys_error("socket"));
  sockaddr_un addr;
  socklen_t len = make_address(name, addr);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno == EADDRINUSE) {
      if (already_running) *already_running = true;
      return std::unexpected(std::string("another instance is running"));
    }
    return std::unexpected(sys_error("bind"));
  }
  // From here on later starts can connect and wait in the queue, even before start() runs the
  // thread.
  if (::listen(fd.fd, 8) != 0) return std::unexpected(sys_error("listen"));
  return std::make_unique<Listener>(std::move(fd));
}

// Succeeds only on an ok from the owner. owner_leaving is set when the owner refused the
// connection or dropped it without an answer, so the caller can tell an ending instance from other
// failures.
std::expected<void, std::string> hand_over(const std::string& name, const SecondStart& start, bool* owner_leaving) {
  if (owner_leaving) *owner_leaving = false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return std::unexpected(sys_error("socket"));
  sockaddr_un addr;
  socklen_t len = make_address(name, addr);
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // The owner let go of the name between our claim and this connect.
    if (owner_leaving && errno == ECONNREFUSED) *owner_leaving = true;
    return std::unexpected(sys_error("connect"));
  }
  // Checked before anything is sent, so the folder and arguments don't go to another user's
  // process.
  auto owner = peer_uid(fd.fd);
  if (!instance_peer_allowed(::getuid(), owner))
    return std::unexpected("the running instance belongs to another user (uid " +
                           (owner ? std::to_string(*owner) : std::string("unknown")) + ")");
  if (!write_all(fd.fd, encode_second_start(start))) {
    if (owner_leaving && (errno == EPIPE || errno == ECONNRESET)) *owner_leaving = true;
    return std::unexpected(sys_error("send"));
  }
  ::shutdown(fd.fd, SHUT_WR);
  // A timeout in read_all sets no errno, so an old ECONNRESET left here would pass for a reset by
  // the owner.
  errno = 0;
  auto answer = read_all(fd.fd, 5000);
  if (answer && *answer == "ok") return {};
  // Closed without a word (a reset reads as an error): the owner is ending.
  if (owner_leaving && (!answer ? errno == ECONNRESET : answer->empty())) *owner_leaving = true;
  return std::unexpected(std::string("the running instance did not answer"));
}

}  // namespace platform
