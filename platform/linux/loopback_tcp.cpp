#include "platform/loopback_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace platform {

namespace {

using std::chrono::milliseconds;

// At least 1, because poll returns at once on 0 and waits forever on a negative value.
int poll_ms(milliseconds limit) { return static_cast<int>(std::max<long long>(1, limit.count())); }

std::string read_small_file(const char* path, bool* ok) {
  std::string text;
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) {
    *ok = false;
    return text;
  }
  // Files under /proc report a size of zero, so the text is read in chunks until the end.
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  *ok = !std::ferror(f);
  std::fclose(f);
  return text;
}

// /proc/net prints an address as its 32-bit words, each in host byte order, in hexadecimal; the
// bytes as they lie in memory are therefore the address in network order.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view hex) {
  // 8 digits are one IPv4 word, 32 are the four words of an IPv6 address.
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::vector<unsigned char> bytes;
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    std::uint32_t word = 0;
    for (const char c : hex.substr(at, 8)) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      word = word << 4 | static_cast<std::uint32_t>(digit);
    }
    unsigned char raw[4];
    std::memcpy(raw, &word, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  return bytes;
}

// Where a listener accepts a connection made to 127.0.0.1: bound to 127.0.0.1 or 0.0.0.0, or to
// :: or ::ffff:127.0.0.1.
bool reaches_loopback(std::string_view hex) {
  static const std::vector<unsigned char> v4_loopback{127, 0, 0, 1}, v4_any(4, 0), v6_any(16, 0),
      v6_mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  const auto bytes = address_bytes(hex);
  if (!bytes) return false;
  return *bytes == v4_loopback || *bytes == v4_any || *bytes == v6_any || *bytes == v6_mapped;
}

// Appends to found, so the IPv4 and IPv6 tables can be gathered into one list. Rows that are too
// short or don't parse are skipped, and an empty table adds nothing.
void collect(std::string_view table, std::uint16_t port, std::vector<LoopbackListener>& found) {
  std::size_t pos = table.find('\n');  // the heading line
  while (pos != std::string_view::npos && pos + 1 < table.size()) {
    const std::size_t end = table.find('\n', pos + 1);
    const std::string_view line = table.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
    pos = end;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size() && fields.size() < 10) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // 0A is the kernel's code for a listening socket. Eight fields are enough to reach the uid at
    // index 7; the inode at index 9 is optional.
    if (fields.size() < 8 || fields[3] != "0A") continue;
    const std::string_view local = fields[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    // The port is hexadecimal, unlike the uid and inode: 1F90 is 8080.
    const unsigned long local_port = std::strtoul(std::string(local.substr(colon + 1)).c_str(), nullptr, 16);
    if (local_port != port || !reaches_loopback(local.substr(0, colon))) continue;
    LoopbackListener listener;
    listener.uid = static_cast<unsigned>(std::strtoul(std::string(fields[7]).c_str(), nullptr, 10));
    if (fields.size() >= 10) listener.inode = std::strtoul(std::string(fields[9]).c_str(), nullptr, 10);
    found.push_back(listener);
  }
}

}  // namespace

std::expected<LoopbackTcp, LoopbackTcp::ConnectError> LoopbackTcp::connect(std::uint16_t port, milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(ConnectError::Failed);
  // Owns the fd from here on, so each early return below closes it.
  LoopbackTcp conn(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EAGAIN || errno == ETIMEDOUT) return std::unexpected(ConnectError::TimedOut);
    if (errno != EINPROGRESS) return std::unexpected(ConnectError::Failed);
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = poll(&p, 1, poll_ms(limit));
    while (r < 0 && errno == EINTR);
    if (r == 0) return std::unexpected(ConnectError::TimedOut);
    // The socket also turns writable when the connect fails, so the outcome has to be read from
    // SO_ERROR.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
      return std::unexpected(ConnectError::Failed);
    if (so_error == ETIMEDOUT || so_error == EAGAIN) return std::unexpected(ConnectError::TimedOut);
    if (so_error != 0) {
      // Puts the connect's own error where a direct failure of ::connect would have left it.
      errno = so_error;
      return std::unexpected(ConnectError::Failed);
    }
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(ConnectError::Failed);
  return conn;
}

LoopbackTcp::~LoopbackTcp() {
  if (fd_ >= 0) close(fd_);
}

void LoopbackTcp::set_no_delay() {
  const int one = 1;
  (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The limit covers the whole text, not each send. On false, part of the bytes may already have
// gone out.
bool LoopbackTcp::send_all(std::string_view bytes, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    // Rounded up: a part of a millisecond still left is time to send in, not a timeout.
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    const int r = poll(&p, 1, poll_ms(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // The socket is blocking, so without MSG_DONTWAIT a text larger than the free buffer space
    // would hold the call past the deadline. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of SIGPIPE.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns after the first piece of data, which may be shorter than size. size must be above zero,
// since recv's 0 for an empty buffer would read as End.
LoopbackTcp::Received LoopbackTcp::receive(char* buffer, std::size_t size, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A spent or zero limit still polls for 1 ms, so data that is already waiting gets delivered.
    const int r = poll(&p, 1, poll_ms(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {ReceiveStatus::Error, 0, errno};
    if (r == 0) return {ReceiveStatus::TimedOut};
    const ssize_t n = recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n > 0) return {ReceiveStatus::Data, static_cast<std::size_t>(n)};
    if (n == 0) return {ReceiveStatus::End};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // Readiness can vanish between poll and recv. As poll_ms never gives 0, this check is what
      // stops repeated false wake-ups from running past the deadline.
      if (std::chrono::steady_clock::now() >= deadline) return {ReceiveStatus::TimedOut};
      continue;
    }
    if (errno == ESHUTDOWN) return {ReceiveStatus::End};
    return {ReceiveStatus::Error, 0, errno};
  }
}

std::vector<LoopbackListener> loopback_listeners(std::string_view proc_net_tcp, std::string_view proc_net_tcp6,
                                                 std::uint16_t port) {
  std::vector<LoopbackListener> found;
  collect(proc_net_tcp, port, found);
  collect(proc_net_tcp6, port, found);
  return found;
}

std::vector<unsigned> loopback_listener_uids(std::string_view proc_net_tcp, std::string_view proc_net_tcp6,
                                             std::uint16_t port) {
  std::vector<unsigned> uids;
  for (const auto& listener : loopback_listeners(proc_net_tcp, proc_net_tcp6, port)) uids.push_back(listener.uid);
  return uids;
}

// No value means the IPv4 table couldn't be read, which differs from an empty list, where nobody
// listens on the port.
std::optional<std::vector<LoopbackListener>> loopback_listeners(std::uint16_t port) {
  bool ok4 = true, ok6 = true;
  const std::string v4 = read_small_file("/proc/net/tcp", &ok4);
  const std::string v6 = read_small_file("/proc/net/tcp6", &ok6);
  if (!ok4) return std::nullopt;  // tcp6 is missing when IPv6 is switched off
  return loopback_listeners(v4, ok6 ? v6 : std::string(), port);
}

// True when there is at least one listener and this user owns them all. One foreign listener is
// enough for false, as a connection might reach that one; an unreadable table also gives false.
bool loopback_listener_is_ours(std::uint16_t port) {
  const auto listeners = loopback_listeners(port);
  if (!listeners || listeners->empty()) return false;
  for (const auto& listener : *listeners)
    if (listener.uid != getuid()) return false;
  return true;
}

}  // namespace platform
