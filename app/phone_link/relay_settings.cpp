/*
 * Turns the stored relay settings and secrets into a running client and carries out the changes
 * the settings page asks for. A change is checked, then stored, and then connect_relay stops the
 * old client and builds a new one from what is now stored, so the commands hand it no values
 * directly. The room and relay key are made on demand, whenever the secrets are loaded without a
 * usable pair, for a connection or for a pairing link. The running client sits in link.relay,
 * which is read and replaced under relay_mutex.
 */
#include "app/phone_link/relay_settings.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "app/foundation/log.h"
#include "app/foundation/runtime.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/util.h"

namespace {

constexpr uint16_t kSecurePort = 443;
constexpr uint16_t kPlainPort = 80;

std::string use_only_the_address() { return "Use only the address, like wss://" + std::string(kRelayExampleHost); }

// Decimal digits with an optional leading "+", fitting 16 bits.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches an empty text as well as a lone "+".
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so the value is at most 65535 before the next one is added and
    // cannot overflow, however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Brackets, colons and non-ASCII letters are left out, so an international name has to be given in
// its xn-- form.
bool host_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::expected<std::string, std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // RAND_bytes reports success as 1; after any other result the buffer must not be used as a key.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    return std::unexpected(std::string("no secure random source"));
  return bytes;
}

void wipe(std::string& bytes) {
  // The bytes are overwritten first because clear() just sets the length to zero. OPENSSL_cleanse
  // is a write the compiler will not drop, unlike a plain memset.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

std::optional<std::string> valid_room(const std::optional<std::string>& text) {
  if (!text || text->size() != 22) return std::nullopt;
  auto bytes = base64url_decode(*text);
  // 22 characters of 6 bits make 132 bits, room for 16 bytes with 4 bits over. The decoding is
  // what checks the characters themselves.
  if (!bytes || bytes->size() != 16) return std::nullopt;
  return *text;
}

// The relay settings as they stand, read under the settings lock.
struct RelaySettings {
  bool enabled = false;
  std::string url;
};
RelaySettings relay_settings() {
  // Both fields come from one snapshot, so the switch and the address belong together even if a
  // change is made meanwhile.
  const Settings s = settings_snapshot();
  return {s.phoneRelay, s.phoneRelayUrl};
}

}  // namespace

std::expected<RelayAddress, std::string> validate_relay_url(std::string_view raw) {
  const std::string text = trim_space(raw);
  std::string_view rest;
  bool secure = false;
  if (text.starts_with("wss://")) {
    secure = true;
    rest = std::string_view(text).substr(6);
  } else if (text.starts_with("ws://")) {
    rest = std::string_view(text).substr(5);
  } else {
    return std::unexpected(std::string("The address must start with wss://"));
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ \\") != std::string_view::npos) return std::unexpected(use_only_the_address());

  const uint16_t default_port = secure ? kSecurePort : kPlainPort;
  std::string_view host = rest;
  std::optional<std::string_view> port_text;
  const auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && colon != 0) {
    // The last colon starts a port unless it is part of an IPv6 literal or ends the text.
    // "[::1]:8080" splits after the bracket; in "[::1]" the last colon follows another colon, so
    // the whole text stays the host. "relay.example.com:" is not split either and then fails the
    // host check because of its colon.
    const bool odd = rest[colon - 1] == ':' || colon == rest.size() - 1 || rest.starts_with('[');
    if (!odd || (rest.starts_with('[') && rest[colon - 1] == ']')) {
      host = rest.substr(0, colon);
      port_text = rest.substr(colon + 1);
    }
  }
  uint16_t port = default_port;
  if (port_text) {
    auto parsed = parse_port(*port_text);
    if (!parsed) return std::unexpected(std::string("That port is not valid"));
    port = *parsed;
  }

  // The one bracketed literal accepted. Other IPv6 addresses fail here, since brackets and colons
  // are not host characters.
  if (host != "[::1]") {
    if (host.size() > 253 || !std::ranges::all_of(host, host_character))
      return std::unexpected(std::string("That is not a valid address"));
  }
  if (host.starts_with('.') || host.starts_with('-') || host.find("..") != std::string_view::npos)
    return std::unexpected(std::string("That is not a valid address"));
  // Zero fits 16 bits and so gets through parse_port.
  if (port == 0) return std::unexpected(std::string("That port is not valid"));
  if (!secure && host != "localhost" && host != "127.0.0.1" && host != "[::1]")
    return std::unexpected(std::string("The address must start with wss://"));
  return RelayAddress{std::string(host), port, secure};
}

std::string format_relay_address(const RelayAddress& address) {
  std::string out = (address.secure ? "wss://" : "ws://") + address.host;
  if (address.port != (address.secure ? kSecurePort : kPlainPort)) out += ":" + std::to_string(address.port);
  return out;
}

bool is_relay_access_key(std::string_view text) {
  if (text.size() != 43) return false;
  auto bytes = base64url_decode(text);
  if (!bytes) return false;
  const bool ok = bytes->size() == 32;
  wipe(*bytes);
  return ok;
}

std::optional<std::string> read_relay_access(const LinkSecrets& secrets) {
  auto stored = secrets.get("phone-relay-access");
  // A stored text of the wrong form counts as no key, so callers need no check of their own.
  if (!stored || !is_relay_access_key(*stored)) return std::nullopt;
  return stored;
}

std::expected<RelayRoom, std::string> new_relay_room(const LinkSecrets& secrets) {
  auto room_bytes = random_bytes(16);
  if (!room_bytes) return std::unexpected(room_bytes.error());
  const std::string room = base64url_nopad(*room_bytes);
  auto key_bytes = random_bytes(32);
  if (!key_bytes) return std::unexpected(key_bytes.error());
  RelayRoom made{room, RelayKey(*key_bytes)};
  wipe(*key_bytes);
  // A failure to store either value ends in an error, so a pair that was not kept is never handed
  // out; a phone paired with it would not match after the next load.
  if (auto stored = secrets.set("phone-relay-room", room); !stored) return std::unexpected(stored.error());
  std::string key_text = base64url_nopad(made.key.view());
  auto stored = secrets.set("phone-relay-key", key_text);
  wipe(key_text);
  if (!stored) return std::unexpected(stored.error());
  return made;
}

std::expected<RelaySecrets, std::string> load_relay_secrets(const LinkSecrets& secrets) {
  // Checked first, so that no room is made or stored while there is no access key.
  auto access = read_relay_access(secrets);
  if (!access) return std::unexpected(std::string("no access key"));
  auto room = valid_room(secrets.get("phone-relay-room"));
  std::optional<RelayKey> key;
  if (auto key_text = secrets.get("phone-relay-key")) {
    if (auto bytes = base64url_decode(*key_text); bytes && bytes->size() == 32) {
      key.emplace(*bytes);
      wipe(*bytes);
    } else if (bytes) {
      wipe(*bytes);
    }
    wipe(*key_text);
  }
  // Room and key are replaced together even when one of them is still good, so a pairing link made
  // earlier no longer matches.
  if (!room || !key) {
    key.reset();  // the old key is wiped by its destructor
    auto made = new_relay_room(secrets);
    if (!made) return std::unexpected(made.error());
    return RelaySecrets{std::move(made->room), std::move(*access), made->key};
  }
  return RelaySecrets{std::move(*room), std::move(*access), *key};
}

Json relay_status_json(const RelayStatus& status) {
  Json out = Json::object();
  out["enabled"] = status.enabled;
  out["url"] = status.url;
  out["hasAccess"] = status.has_access;
  out["state"] = std::string(relay_state_name(status.state));
  return out;
}

RelayStatus relay_status(PhoneLink& link) {
  RelayStatus status;
  // Read before relay_mutex is taken, so a slow credential store does not hold up others waiting
  // for the slot.
  status.has_access = read_relay_access(link.secrets).has_value();
  const auto settings = relay_settings();
  status.enabled = settings.enabled;
  status.url = settings.url;
  std::lock_guard lock(link.relay_mutex);
  status.state = link.relay ? relay_state_of(*link.relay->state) : RelayState::off;
  return status;
}

std::size_t tell_phones_relay_access(PhoneHub& hub, const std::string& access) {
  Json line = Json::object();
  line["type"] = "relayAccess";
  line["access"] = access;
  return hub.hub_broadcast_relay(std::make_shared<const std::string>(line.dump()));
}

void stop_relay(PhoneLink& link) {
  std::lock_guard lock(link.relay_mutex);
  if (!link.relay) return;
  // Stopped and removed under one lock, so another thread finds either the client in the slot or
  // an empty slot.
  stop_relay_client(*link.relay);
  link.relay.reset();
}

void connect_relay(PhoneLink& link) {
  // Comes before the early returns below, so calling this after the relay was switched off is what
  // ends the old client.
  stop_relay(link);
  std::shared_ptr<ServerContext> context;
  {
    // The lock covers just the copy of the pointer. The copy keeps the context alive for the
    // client even if the server slot is emptied later.
    std::lock_guard lock(link.server_mutex);
    if (!link.server) return;
    context = link.server->context;
  }
  const auto settings = relay_settings();
  if (!settings.enabled) return;
  auto address = validate_relay_url(settings.url);
  if (!address) {
    app_log("phone link: relay address not valid, not connecting");
    return;
  }
  auto secrets = load_relay_secrets(link.secrets);
  if (!secrets) {
    app_log("phone link: relay needs an access key, not connecting");
    return;
  }
  auto client = spawn_relay_client(async_runtime().io().get_executor(),
                                   std::move(*address), std::move(context),
                                   std::make_shared<const RelaySecrets>(std::move(*secrets)));
  app_log("phone link: connecting to the relay");
  std::lock_guard lock(link.relay_mutex);
  // A client another call started meanwhile would hold the room beside this one forever.
  if (link.relay) stop_relay_client(*link.relay);
  link.relay = std::move(client);
}

std::optional<RelayLinkPart> relay_link_part(const LinkSecrets& secrets) {
  const auto settings = relay_settings();
  if (!settings.enabled) return std::nullopt;
  auto address = validate_relay_url(settings.url);
  if (!address) return std::nullopt;
  auto loaded = load_relay_secrets(secrets);
  if (!loaded) return std::nullopt;
  std::string key_text = base64url_nopad(loaded->key.view());
  // The room, key and access are base64url and go into the link as they are; the address has ":"
  // and "/" and must be encoded.
  RelayLinkPart part{"&relay=" + encode_link_value(format_relay_address(*address)) + "&room=" + loaded->room +
                         "&key=" + key_text + "&access=" + loaded->access,
                     address->host};
  wipe(key_text);
  return part;
}

std::expected<Json, std::string> phone_relay_set(PhoneLink& link, bool enabled, std::string_view url) {
  std::string stored = trim_space(url);
  // An empty address is accepted when the relay is being turned off, and clears the stored one.
  if (!stored.empty()) {
    auto address = validate_relay_url(stored);
    if (!address) return std::unexpected(address.error());
    stored = format_relay_address(*address);
  }
  if (enabled) {
    if (stored.empty()) return std::unexpected(std::string("Enter the relay address first"));
    if (!read_relay_access(link.secrets)) return std::unexpected(std::string("Enter the relay's access key first"));
  }
  auto saved = change_own_settings([&](Settings& s) {
    s.phoneRelay = enabled;
    s.phoneRelayUrl = stored;
  });
  if (!saved) app_log("could not save settings: " + saved.error());
  connect_relay(link);
  app_log(std::string("phone link: relay ") + (enabled ? "on" : "off"));
  // The change holds for this session, but the page learns it will not survive a restart.
  if (!saved) return std::unexpected(saved.error());
  return relay_status_json(relay_status(link));
}

std::expected<Json, std::string> phone_relay_set_access(PhoneLink& link, std::string_view raw) {
  const std::string access = trim_space(raw);
  // Empty text passes, as the way to remove the key.
  if (!access.empty() && !is_relay_access_key(access))
    return std::unexpected(std::string("The access key is 43 characters of letters, digits, - and _"));
  if (auto stored = link.secrets.set("phone-relay-access", access); !stored) return std::unexpected(stored.error());
  std::optional<std::string> save_error;
  // Read back from the store, so an empty key ends in the else branch, which switches the relay
  // off because it cannot connect without one.
  if (auto key = read_relay_access(link.secrets)) {
    // Phones are told before connect_relay below aborts the old client, which may be carrying
    // their sessions.
    const std::size_t told = tell_phones_relay_access(*link.hub, *key);
    app_log("phone link: relay access key changed, " + std::to_string(told) + " phone(s) told");
  } else {
    auto saved = change_own_settings([](Settings& s) { s.phoneRelay = false; });
    if (!saved) {
      app_log("could not save settings: " + saved.error());
      save_error = saved.error();
    }
  }
  connect_relay(link);
  // Held back until now, so that the old client is stopped even when the settings could not be
  // saved.
  if (save_error) return std::unexpected(*save_error);
  return relay_status_json(relay_status(link));
}
