#pragma once
// A phone stand-in for the phone link's tests and benchmarks: blocking TCP connections from a
// chosen loopback address (127.0.0.2, 127.0.0.3 … are different peers to the admission limits), a
// TLS client over them, and the phone's side of the line protocol (lines out, lines in).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test {

// A connected TCP socket from `source` (port chosen by the system) to 127.0.0.1:port; -1 on failure.
// Reads give up after `read_limit_s` seconds, so that a server that never closes fails the test
// instead of hanging it.
inline int connect_from(const char* source, uint16_t port, int read_limit_s = 30) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  timeval limit{read_limit_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Blocks until the server closes the connection: true for an orderly end or a reset, false when
// data arrived or the read limit passed.
inline bool closed_by_server(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

class TlsPhone {
 public:
  // Connects and completes the handshake; ok() tells whether it worked.
  TlsPhone(const char* source, uint16_t port) : fd_(connect_from(source, port)) {
    if (fd_ < 0) return;
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);  // the phone pins the fingerprint instead
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    ok_ = SSL_connect(ssl_.get()) == 1;
  }
  ~TlsPhone() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_.get(); }

  bool write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const int n = SSL_write(ssl_.get(), bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One line: the text and a line feed.
  bool send(const std::string& line) { return write(line + "\n"); }
  // The hello of protocol version 1 with the token and, unless null, the capabilities asked for.
  bool hello(const std::string& token, const std::optional<std::string>& caps_json = std::nullopt) {
    std::string line = "{\"type\":\"hello\",\"v\":1,\"token\":\"" + token + "\"";
    if (caps_json) line += ",\"caps\":" + *caps_json;
    return send(line + "}");
  }
  // The next line the server sent, without its line feed; nullopt when the session ended (or the
  // read limit passed) first.
  std::optional<std::string> read_line() {
    for (;;) {
      if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      char buf[4096];
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) {
        ERR_clear_error();
        return std::nullopt;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Everything until the server ends the session (after any line not yet read); `clean` tells whether it ended with a close-notify.
  std::string read_to_end(bool* clean = nullptr) {
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[4096];
    for (;;) {
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (clean) *clean = SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      return out;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string pending_;
};

}  // namespace test
