#pragma once
// Phones on the local network find the phone-link server through a DNS-SD service over multicast
// DNS: "_bravik._tcp.local.", an instance named after the computer, the TLS listener's port and the
// TXT properties "v=1" and "fp=<first 16 hex digits of the certificate fingerprint>".
//
// On Linux the responder is the avahi daemon, reached with avahi-client: each announcement opens
// its own client with a poll thread of its own, announces on IPv4 only, and lets the daemon give
// the SRV target (its own host name, kept on the current IPv4 addresses). Withdrawal frees the
// entry group, which sends the goodbyes; every avahi call after the announcement runs on the
// responder's thread, so that a stuck daemon costs withdrawal at most 0.5 s per step, and the
// announcement itself at most 2 s (one done later is withdrawn at once).
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr std::string_view kMdnsServiceType = "_bravik._tcp.local.";

struct MdnsAnnouncement {
  std::string instance;                                      // the computer's name, or "Nubix"
  std::string host;                                          // "<label>.local."
  std::vector<std::pair<std::string, std::string>> properties;  // "v" then "fp"
  uint16_t port = 0;
  friend bool operator==(const MdnsAnnouncement&, const MdnsAnnouncement&) = default;
};

// Every character of the name that is not an ASCII letter or digit becomes "-"; "-" trimmed from
// both ends, at most 63 characters, "bravik" when nothing is left.
std::string mdns_host_label(std::string_view computer_name);

// Error: "the certificate fingerprint is not valid" (fewer than 16 characters, or not all hex
// digits after trimming and lower-casing).
std::expected<MdnsAnnouncement, std::string> mdns_announcement(std::string_view computer_name, uint16_t port,
                                                                std::string_view fingerprint);

// The responder behind the announcement; one implementation, tests may bring their own.
class MdnsAnnouncer {
 public:
  virtual ~MdnsAnnouncer() = default;
  // Starts a new responder and registers the service with it; the responder's error text on failure.
  virtual std::expected<void, std::string> announce_mdns(const MdnsAnnouncement& announcement) = 0;
  // Unregisters (goodbyes) and shuts the responder down, waiting at most 0.5 s for each. Never fails
  // visibly.
  virtual void withdraw_mdns(const MdnsAnnouncement& announcement) = 0;
};

// The avahi-client announcer.
std::shared_ptr<MdnsAnnouncer> avahi_announcer();

// The announcement currently registered.
struct AnnouncementSlot {
  std::mutex mutex;
  std::optional<MdnsAnnouncement> current;
};

// At phone-link start: builds the announcement, withdraws the one still registered, announces the
// new one and logs "phone link: announced on the local network" or "phone link: not announced on
// the local network: {}". The outcome never changes whether the link runs.
void announce_phone_link(MdnsAnnouncer& announcer, AnnouncementSlot& slot, std::string_view computer_name,
                         uint16_t port, std::string_view fingerprint);
// At phone-link stop: withdraws what is registered; nothing is logged.
void withdraw_phone_link(MdnsAnnouncer& announcer, AnnouncementSlot& slot);
