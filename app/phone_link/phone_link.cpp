/*
 * Brings the phone link server up and down, reports its status and builds pairing links. A start
 * loads the secrets, binds a port, begins accepting phones, announces the service and then fills
 * link.server; a stop empties that slot first and dismantles what it held. server_mutex guards the
 * slot and a count of stops, by which a start notices a stop that came while it waited for the
 * credential store. The relay calls take that mutex themselves, so they are made with it released.
 * Pairing works from a copy of the server's details and holds no lock during credential-store
 * work.
 */
#include "app/phone_link/phone_link.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/foundation/log.h"
#include "app/foundation/runtime.h"
#include "app/foundation/util.h"
#include "app/phone_link/relay_settings.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxNameChars = 48;

struct Material {
  LinkCertificate certificate;
  std::string token;
};

// The prefix added to each error tells which of the two secrets failed.
std::expected<Material, std::string> load_material(const LinkSecrets& secrets) {
  auto certificate = load_or_create_certificate(secrets);
  if (!certificate) return std::unexpected("no secure storage for the certificate: " + certificate.error());
  auto token = load_or_create_token(secrets);
  if (!token) return std::unexpected("no secure storage for the pairing code: " + token.error());
  return Material{std::move(*certificate), std::move(*token)};
}

// The listener on 0.0.0.0:port. SO_REUSEADDR only lets a restart bind again over connections left
// in TIME_WAIT; on Linux it never lets two listeners share the port.
std::expected<tcp::acceptor, std::string> listen_on(asio::io_context& io, uint16_t port) {
  // Each step runs only while ec is clear, so the first failure is the one reported, and the
  // acceptor's destructor closes a half-opened socket. Port 0 lets the system choose.
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Valid UTF-8 cut to at most `count` characters.
std::optional<std::string> utf8_prefix(std::string_view text, std::size_t count) {
  // The whole text is validated, even beyond the cut, and npos as count makes this a pure validity
  // check. For "aéb" and a count of 2, the third character starts at byte 3, so cut is 3 and "aé"
  // is returned.
  std::size_t i = 0, chars = 0, cut = std::string_view::npos;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // A length of 0 marks a byte that cannot start a character, such as a stray continuation byte.
    const std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
    if (chars == count && cut == std::string_view::npos) cut = i;
    ++chars;
    i += len;
  }
  return std::string(text.substr(0, cut == std::string_view::npos ? text.size() : cut));
}

// Called both with and without server_mutex held; where both are taken, error_mutex comes second.
void set_last_error(PhoneLink& link, std::optional<std::string> error) {
  std::lock_guard lock(link.error_mutex);
  link.last_error = std::move(error);
}

}  // namespace

// A variable that is unset, blank or not valid UTF-8 is passed over for the next source, and the
// fixed name at the end keeps the result from being empty.
std::string computer_name() {
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* raw = std::getenv(variable);
    if (!raw) continue;
    auto value = utf8_prefix(raw, std::string::npos);
    if (!value || trim(*value).empty()) continue;
    return *utf8_prefix(*value, kMaxNameChars);
  }
  std::ifstream file("/etc/hostname", std::ios::binary);
  if (file) {
    std::stringstream content;
    content << file.rdbuf();
    // Trimming removes the newline that usually ends this file, which would otherwise become part
    // of the name.
    if (auto value = utf8_prefix(content.str(), std::string::npos); value && !trim(*value).empty())
      return *utf8_prefix(trim(*value), kMaxNameChars);
  }
  return "Nubix";
}

Json phone_link_status_json(const PhoneLinkStatus& s) {
  Json out = Json::object();
  out["enabled"] = s.enabled;
  out["running"] = s.running;
  out["port"] = s.port;
  out["host"] = s.host;
  out["name"] = s.name;
  out["clients"] = s.clients;
  // The key is present even without an error, with null as its value.
  out["error"] = s.error ? Json(*s.error) : Json(nullptr);
  out["relayState"] = s.relay_state;
  return out;
}

Json pairing_info_json(const PairingInfo& p) {
  Json out = Json::object();
  out["link"] = p.link;
  out["qrSvg"] = p.qr_svg;
  out["host"] = p.host;
  out["port"] = p.port;
  out["name"] = p.name;
  out["relay"] = p.relay ? Json(*p.relay) : Json(nullptr);
  return out;
}

namespace {

// True when a server was started, false when one ran already. The credential store is asked with
// no slot locked: a keyring prompt may hold the call for minutes, and the island's commands take
// the server slot to see whether the link runs.
std::expected<bool, std::string> start_server(PhoneLink& link) {
  // Held for the whole start, including the wait for the store: a second caller waits here, then
  // finds the server running and returns false. It is taken before server_mutex.
  std::lock_guard starting(link.start_mutex);
  auto fail = [&link](std::string error) -> std::expected<bool, std::string> {
    app_log("phone link: could not start: " + error);
    set_last_error(link, error);
    return std::unexpected(std::move(error));
  };

  std::uint64_t stops = 0;
  {
    std::lock_guard server_lock(link.server_mutex);
    if (link.server) return false;
    stops = link.stops;
  }
  auto material = load_material(link.secrets);
  if (!material) return fail(material.error());

  // Held until the slot is filled, so no stop can fall between the check and the assignment. If
  // stops was 4 at the first look and is 5 now, the start gives up without recording an error.
  std::lock_guard server_lock(link.server_mutex);
  // Stopped while the keyring was being asked (the program is ending): nothing is brought up.
  if (link.stops != stops) return std::unexpected(std::string("the phone link was turned off"));
  asio::io_context& io = async_runtime().io();
  auto listener = listen_on(io, kPhoneLinkPort);
  // When the usual port cannot be bound, any free one will do, because the pairing link and the
  // announcement carry the actual port. If this fails too, its error is the one reported.
  if (!listener) listener = listen_on(io, 0);
  if (!listener) return fail("cannot listen: " + listener.error());

  boost::system::error_code ec;
  listener->non_blocking(true, ec);
  // The port is read back from the socket, since after the fallback the requested number was 0. An
  // earlier error skips the call, so ec is not overwritten.
  const auto local = ec ? tcp::endpoint() : listener->local_endpoint(ec);
  if (ec) return fail(ec.message());
  const uint16_t port = local.port();

  auto tls = make_tls_server_config(material->certificate.cert_der, material->certificate.key_der);
  if (!tls) return fail(tls.error());

  auto context = std::make_shared<ServerContext>(computer_name(), link.hub, [] { return now_millis(); },
                                                 std::move(material->token));
  // Set before accepting begins, so that the first session already finds the chat state.
  context->chat = link.chat;
  auto task = accept_phone_connections(std::move(*listener), std::move(*tls), context);
  app_log("phone link: listening on port " + std::to_string(port));
  announce_phone_link(*link.discovery, link.announcement, context->name, port, material->certificate.fingerprint);

  // This comes last because it moves the certificate's strings out of material, and the TLS setup
  // and the announcement above still read them.
  link.server = RunningServer{std::move(material->certificate.cert_der), std::move(material->certificate.key_der),
                              std::move(material->certificate.fingerprint), std::move(task), std::move(context), port};
  set_last_error(link, std::nullopt);
  return true;
}

}  // namespace

std::expected<void, std::string> start_phone_link(PhoneLink& link) {
  auto started = start_server(link);
  if (!started) {
    if (link.changed) link.changed(false);
    return std::unexpected(started.error());
  }
  // An already running server counts as success; connecting the relay and the notification are
  // left to the start that brought it up.
  if (!*started) return {};
  // The relay runs beside a running server only; it takes the server slot itself.
  connect_relay(link);
  if (link.changed) link.changed(true);
  return {};
}

void stop_phone_link(PhoneLink& link) {
  stop_relay(link);
  std::optional<RunningServer> server;
  {
    std::lock_guard lock(link.server_mutex);
    // Counted even when no server runs, because that is how a start still waiting for the
    // credential store learns of the stop.
    ++link.stops;
    // Taking the server out under the lock lets only one of two concurrent stops dismantle it, and
    // the slower steps below run unlocked.
    server.swap(link.server);
  }
  if (!server) return;
  withdraw_phone_link(*link.discovery, link.announcement);
  // Accepting is stopped before the connected phones are sent away.
  server->accept_task->abort();
  // Each session writes the error line and closes; stop waits for none of them.
  server->context->hub->disconnect_all_phones("closed", "the phone link was turned off");
  if (server->context->chat) server->context->chat->stop_phone_chat();
  server.reset();
  app_log("phone link: stopped");
  if (link.changed) link.changed(false);
}

PhoneLinkStatus link_status(PhoneLink& link, bool enabled) {
  PhoneLinkStatus status;
  status.enabled = enabled;
  // Held to the end of the function, so relay_mutex and error_mutex nest inside it; code that
  // takes them in the opposite order could deadlock.
  std::lock_guard server_lock(link.server_mutex);
  if (link.server) {
    status.running = true;
    status.port = link.server->port;
  }
  if (auto address = local_ip_address()) status.host = address->to_string();
  status.name = computer_name();
  status.clients = link.hub->phone_count();
  {
    std::lock_guard lock(link.relay_mutex);
    if (link.relay) status.relay_state = std::string(relay_state_name(relay_state_of(*link.relay->state)));
  }
  {
    std::lock_guard lock(link.error_mutex);
    status.error = link.last_error;
  }
  return status;
}

std::expected<PairingInfo, std::string> pairing_qr_svg(PhoneLink& link, const ServedLink& served) {
  auto address = local_ip_address();
  if (!address) return std::unexpected(std::string("no local network address found"));
  PairingInfo info;
  info.host = address->to_string();
  info.port = served.port;
  info.name = served.context->name;
  // The name comes from the running context, so the link shows the one the server announced, and
  // the token is read now, so a replaced one takes effect.
  info.link = pairing_link(info.host, served.port, served.fingerprint, served.context->token(), info.name);
  // Credential-store work: a missing room is made here.
  if (auto relay = relay_link_part(link.secrets)) {
    info.link += relay->suffix;
    info.relay = std::move(relay->host);
  }
  // Drawn last, so that the code includes the relay suffix. Without a relay part the link is still
  // complete for the local network.
  info.qr_svg = qr_svg(info.link);
  return info;
}

namespace {
// What a pairing reply needs of the running server, taken under its slot's lock.
std::optional<ServedLink> served_link(PhoneLink& link) {
  // The shared context keeps the copied details usable even if the link is stopped before the
  // reply is built.
  std::lock_guard lock(link.server_mutex);
  if (!link.server) return std::nullopt;
  return ServedLink{link.server->port, link.server->fingerprint, link.server->context};
}
}  // namespace

std::expected<PairingInfo, std::string> phone_link_pairing(PhoneLink& link) {
  auto served = served_link(link);
  if (!served) return std::unexpected(std::string("the phone link is off"));
  return pairing_qr_svg(link, *served);
}

std::expected<PairingInfo, std::string> phone_link_new_pairing(PhoneLink& link) {
  auto served = served_link(link);
  if (!served) return std::unexpected(std::string("the phone link is off"));
  link.hub->disconnect_all_phones("auth", "unpaired");
  // If storing fails, the phones are already disconnected but the running server keeps its old
  // token.
  auto token = phone_link_token(link.secrets);
  if (!token) return std::unexpected(token.error());
  // The context is shared with the running server, so the new token applies without a restart; the
  // certificate and its fingerprint stay the same.
  served->context->set_token(std::move(*token));
  // Phones paired before no longer find this computer through the relay either.
  auto room = new_relay_room(link.secrets);
  if (!room) return std::unexpected(room.error());
  app_log("phone link: new pairing code, phones disconnected");
  // The result is returned only after the relay has been reconnected, so a failure here, such as
  // no local address, does not leave the relay in the old room.
  auto info = pairing_qr_svg(link, *served);
  // The relay client moves to the new room (it takes the server slot itself).
  connect_relay(link);
  return info;
}
