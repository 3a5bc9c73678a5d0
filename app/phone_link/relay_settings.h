#pragma once
// What the relay needs before a connection is made: its address in the settings (phoneRelay,
// phoneRelayUrl), its three secrets in the credential store ("phone-relay-access" written by the
// user, "phone-relay-room" and "phone-relay-key" made here), the status the settings page shows,
// the relay's page command bodies and connect_relay, which (re)starts the relay client.
//
// Locks: the settings lock is never held together with the relay or server slot, except in
// relay_status (settings, then relay slot, then the state cell). The access key is read before
// the settings lock: a Secret Service call is a D-Bus round trip.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/json.h"
#include "app/phone_link/pairing.h"
#include "app/phone_link/phone_link.h"
#include "app/phone_link/relay_session.h"
#include "app/phone_link/relay_socket.h"

// The example host named by the "Use only the address" message.
inline constexpr std::string_view kRelayExampleHost = "relay.example.com";

// Checks an address the user typed (trimmed first); the error is the sentence the page shows.
std::expected<RelayAddress, std::string> validate_relay_url(std::string_view text);
// "wss://" or "ws://", the host, and ":port" only when it is not the scheme's default.
std::string format_relay_address(const RelayAddress& address);

// 43 base64url characters that decode to exactly 32 bytes.
bool is_relay_access_key(std::string_view text);
// The stored access key when it is one, else nothing.
std::optional<std::string> read_relay_access(const LinkSecrets& secrets);

struct RelayRoom {
  std::string room;  // 22 characters
  RelayKey key;
};
// A fresh room and relay key, both stored. Errors: "no secure random source" or the store's text.
std::expected<RelayRoom, std::string> new_relay_room(const LinkSecrets& secrets);
// Access key, room and key; a missing or invalid room or key makes a new pair (new_relay_room).
// Errors: "no access key", or new_relay_room's.
std::expected<RelaySecrets, std::string> load_relay_secrets(const LinkSecrets& secrets);

struct RelayStatus {
  bool enabled = false;
  std::string url;
  bool has_access = false;
  RelayState state = RelayState::off;
};
// {enabled, url, hasAccess, state}
Json relay_status_json(const RelayStatus& status);
RelayStatus relay_status(PhoneLink& link);

// {"type":"relayAccess","access":…} to every phone granted relay; how many took it.
std::size_t tell_phones_relay_access(PhoneHub& hub, const std::string& access);

// Stops the running relay client, then starts one when the server runs, the relay is on, its
// address is valid and its secrets load. Reports only in the log and the relay state.
void connect_relay(PhoneLink& link);
// Stops the relay client, if any (its state goes off).
void stop_relay(PhoneLink& link);

// The relay part of the pairing link ("&relay=…&room=…&key=…&access=…") and the relay's host, when
// the relay is on with a valid address and loadable secrets (a missing room is made then).
struct RelayLinkPart {
  std::string suffix;
  std::string host;
};
std::optional<RelayLinkPart> relay_link_part(const LinkSecrets& secrets);

// The command bodies (guards and arguments are the dispatcher's). Both answer relay_status.
std::expected<Json, std::string> phone_relay_set(PhoneLink& link, bool enabled, std::string_view url);
std::expected<Json, std::string> phone_relay_set_access(PhoneLink& link, std::string_view access);
