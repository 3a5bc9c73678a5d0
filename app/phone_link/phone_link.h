#pragma once
// The phone link: the one managed state of the feature ("link") and its lifecycle. Started by the
// setup step when the setting phoneLink is on and by the hub's switch; stopped by the switch and by
// the orderly shutdown. It keeps nothing on disk of its own: certificate, key and token live in the
// credential store, the switch in the settings.
//
// start and the pairing operations ask the credential store, which may wait on a keyring prompt for
// minutes: they run on the blocking-task pool, never on the main thread, and hold no slot while
// they ask. stop and status return at once. The server runs as tasks on the asynchronous runtime.
// Lock order: starts one at a time, then the server slot, then last_error and the hub.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/foundation/json.h"
#include "app/phone_link/discovery.h"
#include "app/phone_link/hub.h"
#include "app/phone_link/pairing.h"
#include "app/phone_link/phone_chat.h"
#include "app/phone_link/relay_session.h"
#include "app/phone_link/server.h"

// The port phones look for first; another free one is taken when it is held.
inline constexpr uint16_t kPhoneLinkPort = 47821;

struct RunningServer {
  std::string cert_der;
  std::string key_der;
  std::string fingerprint;
  std::shared_ptr<AbortableTask> accept_task;
  std::shared_ptr<ServerContext> context;
  uint16_t port = 0;
};

class PhoneLink {
 public:
  // Told whether the link runs after every start (also a failed one) and every stop that took a
  // server down; called on the caller's thread, with no slot locked.
  using Changed = std::function<void(bool running)>;

  explicit PhoneLink(LinkSecrets secrets, std::shared_ptr<PhoneHub> hub = std::make_shared<PhoneHub>(),
                     std::shared_ptr<PhoneChat> chat = std::make_shared<PhoneChat>(nullptr), Changed changed = {})
      : secrets(std::move(secrets)), hub(std::move(hub)), chat(std::move(chat)), changed(std::move(changed)) {}

  const LinkSecrets secrets;
  const std::shared_ptr<PhoneHub> hub;
  // Phone chat, shared with every server's context; without a backend it is off.
  const std::shared_ptr<PhoneChat> chat;
  // Pages that publish to the phone learn from it when the link started or stopped, whoever did it.
  const Changed changed;
  // The mDNS announcer, and the announcement registered while the server runs.
  std::shared_ptr<MdnsAnnouncer> discovery = avahi_announcer();
  AnnouncementSlot announcement;

  // Held by a start from its first look at the server slot to its end.
  std::mutex start_mutex;
  // Filled exactly while the server runs; `stops` counts the stops, so that a start that asked the
  // credential store meanwhile brings nothing up.
  std::mutex server_mutex;
  std::optional<RunningServer> server;
  std::uint64_t stops = 0;
  // The relay client while one runs. Taken after the server slot, never with the settings lock.
  std::mutex relay_mutex;
  std::optional<RelayClient> relay;
  // The error of the last failed start; emptied by a successful one.
  std::mutex error_mutex;
  std::optional<std::string> last_error;
};

struct PhoneLinkStatus {
  bool enabled = false;
  bool running = false;
  uint16_t port = 0;
  std::string host;  // "" without a local network address
  std::string name;
  std::size_t clients = 0;
  std::optional<std::string> error;
  std::string relay_state = "off";
};
// {enabled, running, port, host, name, clients, error, relayState}
Json phone_link_status_json(const PhoneLinkStatus& status);

struct PairingInfo {
  std::string link;
  std::string qr_svg;  // "" when the link does not fit a QR code
  std::string host;
  uint16_t port = 0;
  std::string name;
  std::optional<std::string> relay;
};
// {link, qrSvg, host, port, name, relay}
Json pairing_info_json(const PairingInfo& info);

// Brings the server up: certificate and token (credential store work, asked with no slot locked),
// the listener on 47821 or else a free port, the TLS configuration and the accept loop. Ok at once
// when already running. A failure is logged ("phone link: could not start: {}"), kept as last_error
// and returned; nothing is left running then. A stop while the store was asked fails the start with
// "the phone link was turned off". A new start also connects the relay (connect_relay).
// Tells `changed` unless the link was running already. Never on the main thread.
std::expected<void, std::string> start_phone_link(PhoneLink& link);
// Takes the server and the relay client down and closes every phone with "closed" / "the phone link was turned off".
// Returns at once; logs "phone link: stopped" and tells `changed` only when a server ran.
void stop_phone_link(PhoneLink& link);
PhoneLinkStatus link_status(PhoneLink& link, bool enabled);

// COMPUTERNAME, else HOSTNAME, else /etc/hostname (trimmed), else "Nubix"; at most 48 characters.
std::string computer_name();

// What a pairing reply shows of a running server.
struct ServedLink {
  uint16_t port = 0;
  std::string fingerprint;
  std::shared_ptr<ServerContext> context;
};
// The pairing reply for a running server (called with no slot locked: a missing relay room is made
// in the credential store). Error: "no local network address found".
std::expected<PairingInfo, std::string> pairing_qr_svg(PhoneLink& link, const ServedLink& served);
// Error "the phone link is off" when no server runs.
std::expected<PairingInfo, std::string> phone_link_pairing(PhoneLink& link);
// Disconnects every phone ("auth" / "unpaired"), makes, stores and puts in force a new token,
// makes a new relay room and key and reconnects the relay client to it.
std::expected<PairingInfo, std::string> phone_link_new_pairing(PhoneLink& link);
