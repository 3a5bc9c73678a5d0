/*
 * Settles where the per-user hook socket lives and checks who is on its other end. The socket path
 * and the folder check start from the same folder choice, so they agree as long as XDG_RUNTIME_DIR
 * stays unchanged between calls. The peer check takes the user id the kernel recorded for the
 * socket and compares it with this process's own.
 */
#include "platform/hook_pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/env.h"

namespace platform {

std::string user_sid_string() { return std::to_string(static_cast<unsigned long>(getuid())); }

std::string hook_pipe_dir() {
  if (auto dir = env_var("XDG_RUNTIME_DIR")) return *dir;
  return "/tmp/nubix-" + user_sid_string();
}

std::string hook_pipe_path() { return hook_pipe_dir() + "/bravik-" + user_sid_string(); }

std::expected<void, std::string> ensure_hook_pipe_dir() {
  const std::string dir = hook_pipe_dir();
  const bool fallback = !env_var("XDG_RUNTIME_DIR").has_value();
  if (fallback && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir + ": " + std::strerror(errno));
  struct stat st{};
  // lstat doesn't follow a symbolic link, so a link here fails the folder test below instead of
  // passing as its target.
  if (lstat(dir.c_str(), &st) != 0) return std::unexpected("cannot read " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir + " is not a folder");
  if (st.st_uid != getuid()) return std::unexpected(dir + " belongs to another user");
  // A folder that already existed keeps its old mode: 0755 & 077 leaves 055, so it is narrowed
  // here.
  if (fallback && (st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
    return std::unexpected("cannot restrict " + dir + ": " + std::strerror(errno));
  return {};
}

std::expected<PeerCredentials, std::string> peer_credentials(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(std::string("SO_PEERCRED: ") + std::strerror(errno));
  return PeerCredentials{static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid)};
}

bool is_own_user(const PeerCredentials& peer) {
  static const uid_t own = getuid();  // asked on every hook connection; it never changes
  return peer.uid == own;
}

}  // namespace platform
