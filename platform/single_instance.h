#pragma once
// One running instance per user (and per profile): the first start owns an abstract Unix socket
// and listens on it; a later start connects, hands over its arguments and working folder, waits for
// "ok" and ends. An abstract socket has no file permissions, so both ends check the other's uid
// (SO_PEERCRED): the owner refuses any other user's hand-off, and a later start refuses to hand
// its arguments to a socket that another user holds.
#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SecondStart {
  std::vector<std::string> args;  // program path first
  std::string working_dir;
};

// The pure check both ends make: a peer is accepted only when its uid is known and is ours.
bool instance_peer_allowed(uid_t own_uid, std::optional<uid_t> peer_uid);

// The abstract socket name (without the leading NUL) for this user and profile folder.
std::string instance_socket_name(uid_t uid, std::string_view profile_dir);

// The wire form of a hand-off and its reading (nullopt for a malformed message).
std::string encode_second_start(const SecondStart& start);
std::optional<SecondStart> decode_second_start(std::string_view bytes);

// The owner's end: accepts hand-offs on a thread of its own until destroyed.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // Starts delivering hand-offs; on_start runs on the listener's thread.
  virtual void start(std::function<void(SecondStart)> on_start) = 0;
  // The owner is ending: from now on hand-offs are closed unanswered, and the later start waits
  // for the name to come free and becomes the owner itself. Any thread.
  virtual void refuse_hand_offs() = 0;
};


// Claims the name. When another process holds it, *already_running is set and the result is an
// error; other failures are errors too.
std::expected<std::unique_ptr<InstanceListener>, std::string> claim_instance(const std::string& name,
                                                                              bool* already_running);

// Hands a start to the owner and waits (up to 5 s) for its "ok". *owner_leaving is set when the
// failure means the owner is ending (it closed the hand-off unanswered, or the name came free):
// claiming the name again is then the way on.
std::expected<void, std::string> hand_over(const std::string& name, const SecondStart& start,
                                           bool* owner_leaving = nullptr);

}  // namespace platform
