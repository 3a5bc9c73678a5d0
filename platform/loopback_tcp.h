#pragma once
// A TCP client to a port on 127.0.0.1 with time limits on connecting, sending and receiving
// (Windows gave a TCP client with time-outs), and the owner check of a loopback listener.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

class LoopbackTcp {
 public:
  enum class ConnectError { Failed, TimedOut };
  enum class ReceiveStatus { Data, End, TimedOut, Error };
  struct Received {
    ReceiveStatus status;
    std::size_t size = 0;
    int error = 0;  // the errno value with Error
  };

  // Connects to 127.0.0.1:port, waiting at most `limit` (at least 1 ms) for the connection.
  // TimedOut when the wait ran out; Failed for a refused or otherwise failed connection (errno then
  // holds the reason).
  static std::expected<LoopbackTcp, ConnectError> connect(std::uint16_t port, std::chrono::milliseconds limit);

  LoopbackTcp(LoopbackTcp&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LoopbackTcp& operator=(LoopbackTcp&&) = delete;
  LoopbackTcp(const LoopbackTcp&) = delete;
  ~LoopbackTcp();

  // Switches off send coalescing; a failure is ignored.
  void set_no_delay();
  // Writes all bytes within the limit; false on a failure or when the limit ran out.
  bool send_all(std::string_view bytes, std::chrono::milliseconds limit);
  // One receive of up to `size` bytes, waiting at most `limit`; End when the peer closed.
  // An interrupted receive is retried.
  Received receive(char* buffer, std::size_t size, std::chrono::milliseconds limit);

 private:
  explicit LoopbackTcp(int fd) : fd_(fd) {}
  int fd_;
};

// One socket in LISTEN state: its owner and its inode (what /proc/<pid>/fd links name).
struct LoopbackListener {
  unsigned uid = 0;
  unsigned long inode = 0;
};
// The sockets in LISTEN state that a connection to 127.0.0.1:port can reach, from the text of
// /proc/net/tcp and /proc/net/tcp6.
std::vector<LoopbackListener> loopback_listeners(std::string_view proc_net_tcp, std::string_view proc_net_tcp6,
                                                 std::uint16_t port);
// The same read from /proc; none when the tables cannot be read.
std::optional<std::vector<LoopbackListener>> loopback_listeners(std::uint16_t port);

// The uids of the sockets in LISTEN state that a connection to 127.0.0.1:port can reach
// (bound to 127.0.0.1 or 0.0.0.0, or to :: or ::ffff:127.0.0.1), read from the text of
// /proc/net/tcp and /proc/net/tcp6.
std::vector<unsigned> loopback_listener_uids(std::string_view proc_net_tcp, std::string_view proc_net_tcp6,
                                             std::uint16_t port);

// True when at least one socket listens where 127.0.0.1:port reaches and every such socket
// belongs to our own uid. False when the tables cannot be read.
bool loopback_listener_is_ours(std::uint16_t port);

}  // namespace platform
