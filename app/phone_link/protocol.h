#pragma once
// The line protocol with one paired phone, the same over the LAN and the relay: the hello and its
// checks, the capabilities granted, the welcome, the phone's messages and the end of the session.
// The protocol task only reads lines from its source and queues what it answers; the session's
// writer owns the connection.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"
#include "app/phone_link/admission.h"
#include "app/phone_link/hub.h"
#include "app/phone_link/line_reader.h"
#include "app/phone_link/outgoing_queue.h"
#include "app/phone_link/server.h"

inline constexpr int kPhoneProtocolVersion = 1;
// How deep a phone's JSON may nest.
inline constexpr int kMaxJsonDepth = 128;
// How long a refused hello keeps its connection before the error goes out.
inline constexpr auto kRefusedHelloPause = std::chrono::milliseconds(400);
// The system the welcome names ("windows" on Windows).
inline constexpr std::string_view kWelcomeOs = "linux";

// Where a session's lines come from (a TLS stream, a relayed room). Every call and every handler
// runs on executor(); a read that is cancelled completes as the end of the stream, or not at all
// once the session is finishing.
class PhoneLineSource {
 public:
  virtual ~PhoneLineSource() = default;
  virtual void read_line(std::function<void(PhoneLine)> handler) = 0;
  virtual void cancel_read() = 0;
  virtual boost::asio::any_io_executor executor() = 0;
};

// Starts the protocol task on the source's executor. The task holds the ticket, the sender and the
// context until the session ends (by the phone, a limit, or abort(), which must be called on the
// source's executor).
std::shared_ptr<AbortableTask> serve_phone_session(std::shared_ptr<AdmissionTicket> ticket,
                                                   std::shared_ptr<PhoneLineSource> source,
                                                   std::shared_ptr<QueueSender> sender,
                                                   std::shared_ptr<ServerContext> context);

// Two byte texts compared in a time that depends only on their length.
bool constant_time_eq(std::string_view a, std::string_view b);

// One JSON value and nothing else, nested at most kMaxJsonDepth deep; nullopt otherwise.
std::optional<Json> parse_phone_json(const std::string& line);

// The capability names a hello may ask for, in the order they are granted and listed.
struct GrantedCaps {
  bool chat = false;
  PhoneCaps hub;  // what the hub filters by
  std::vector<std::string> names;  // as listed in the welcome
};
// Grants from the hello's "caps" by the switches (each read once). `chat_on`: the server has phone
// chat and it is switched on.
GrantedCaps grant_capabilities(const Json& hello, const PhoneSwitches& switches, bool chat_on);

// {"type":"welcome","v":1,"desktop":…,"os":…[,"caps":[…]]}
Json welcome_json(const std::string& desktop, const GrantedCaps& caps);

// "picks": 1 to 4 entries, each an array of 0 to 8 strings; nullopt for anything else.
std::optional<std::vector<std::vector<std::string>>> parse_picks(const Json& picks);
