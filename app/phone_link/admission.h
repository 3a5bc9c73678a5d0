#pragma once
// Admission of phone connections: how many may exist, how many may wait to authenticate (per
// address and from addresses not seen lately), and how long they may take. One table per running
// server, shared with every ticket; a ticket gives its counts back when its last holder drops it.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

using IpAddress = boost::asio::ip::address;

// Connections that may exist at once.
inline constexpr unsigned kMaxOpen = 8;
// Connections from one address that may wait for their hello at once.
inline constexpr unsigned kMaxPendingPerAddress = 2;
// Connections from new addresses that may wait at once.
inline constexpr unsigned kMaxNewAddressPending = 4;
// How many recently authenticated addresses are remembered.
inline constexpr std::size_t kRecentAddresses = 8;

// ::ffff:a.b.c.d becomes a.b.c.d; every other address is kept.
IpAddress fold_address(const IpAddress& address);
// Private, loopback and link-local addresses (IPv4 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16;
// IPv6 ::1, fc00::/7, fe80::/10; a mapped IPv4 address by the IPv4 rule).
bool is_local_address(const IpAddress& address);

class Admission;

class AdmissionTicket {
 public:
  AdmissionTicket(std::shared_ptr<Admission> admission, IpAddress address, bool new_address,
                  std::chrono::seconds deadline);
  ~AdmissionTicket();  // release_ticket
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;

  // Bounds the TLS handshake and, separately, the wait for the hello: 10 s, or 3 s under load.
  std::chrono::seconds deadline() const { return deadline_; }
  const IpAddress& address() const { return address_; }
  bool new_address() const { return new_address_; }
  bool pending() const;

 private:
  friend void mark_authenticated(AdmissionTicket& ticket);
  std::shared_ptr<Admission> admission_;
  IpAddress address_;
  bool new_address_;
  std::chrono::seconds deadline_;
  mutable std::mutex pending_mutex_;
  bool pending_ = true;
};

class Admission {
 public:
  // Counts as they stand, for checks.
  struct Counts {
    unsigned open = 0;
    std::map<IpAddress, unsigned> pending;
    unsigned new_address_pending = 0;
    std::vector<IpAddress> recent;  // newest first
  };
  Counts counts() const;

 private:
  friend std::shared_ptr<AdmissionTicket> admit_connection(const std::shared_ptr<Admission>& admission,
                                                           const IpAddress& address);
  friend void mark_authenticated(AdmissionTicket& ticket);
  friend class AdmissionTicket;
  mutable std::mutex mutex_;
  Counts counts_;
};

// A ticket for a connection from `address`, or null when the limits refuse it (nothing changes then).
std::shared_ptr<AdmissionTicket> admit_connection(const std::shared_ptr<Admission>& admission, const IpAddress& address);
// After a good hello: the ticket stops counting as waiting, and its address moves to the front of
// the recently authenticated addresses. A second call does nothing.
void mark_authenticated(AdmissionTicket& ticket);
