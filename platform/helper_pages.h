#pragma once
// How nubix asks WebKit's network process to hand back its start-up file pages. That process runs
// none of our code but what the program preloads into WebKit's helpers (platform/web_helpers.h):
// the preloaded library, in the network process only, connects to its parent's socket in the
// abstract namespace and waits; nubix, once the start is over, writes one request byte, and the
// library answers with one line: "ok <PSS before> <PSS after> <mappings>\n" (bytes, bytes, count)
// or "error <why>\n". Each side checks the other: nubix takes only its own user's connections, the
// library talks only to its parent process.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

inline constexpr char kHelperPagesRequest = 'R';

// The socket's name in the abstract namespace (without the leading NUL) for the program `server`.
inline std::string helper_pages_name(pid_t server) {
  char name[64];
  std::snprintf(name, sizeof name, "nubix-helper-pages-%ld", static_cast<long>(server));
  return name;
}

// That socket's address, and its length in `len`.
inline sockaddr_un helper_pages_address(pid_t server, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = helper_pages_name(server);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

// The program file WebKit's network process runs; the library does nothing in any other process.
inline constexpr const char* kNetworkProcessProgram = "WebKitNetworkProcess";

}  // namespace platform
