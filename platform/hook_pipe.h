#pragma once
// Where the per-user hook pipe lives. On Windows it was the named pipe "\\.\pipe\bravik-<SID>";
// here it is a Unix socket "bravik-<uid>" in $XDG_RUNTIME_DIR, or, without one, in a 0700 folder
// /tmp/nubix-<uid> that we own. The "SID string" is the uid in decimal.
#include <expected>
#include <string>

namespace platform {

// The user's identity string that names the pipe (the uid in decimal).
std::string user_sid_string();

// The folder that holds the socket: $XDG_RUNTIME_DIR when set, else /tmp/nubix-<uid>.
std::string hook_pipe_dir();

// Full socket path: hook_pipe_dir() + "/bravik-" + user_sid_string().
std::string hook_pipe_path();

// Makes sure hook_pipe_dir() exists, belongs to us and is not open to others (the /tmp fallback is
// created 0700; one owned by another user is refused). Returns the error text otherwise.
std::expected<void, std::string> ensure_hook_pipe_dir();

// The process on the other end of a connected Unix socket (SO_PEERCRED): both ends of the hook pipe
// check that the peer runs under our own uid, and the server learns the client's pid from it.
struct PeerCredentials {
  int pid = 0;
  unsigned uid = 0;
};
std::expected<PeerCredentials, std::string> peer_credentials(int fd);
bool is_own_user(const PeerCredentials& peer);

}  // namespace platform
