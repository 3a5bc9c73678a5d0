/*
 * Keeps the counts that limit phone connections. Admission tests every limit before changing a
 * count, then hands out a ticket that remembers the address and whether it was new, so exactly
 * those counts can be given back. Authentication ends the waiting part early; the ticket's
 * destructor frees the open place and, if still waiting, the rest. The counts are guarded by the
 * Admission's mutex, and code that needs both locks takes the ticket's first.
 */
#include "app/phone_link/admission.h"

#include <algorithm>

namespace {

bool in_v4(uint32_t a, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

// The caller must hold the Admission's mutex. Entries that reach zero are erased, so the map holds
// only addresses with a waiting connection.
void drop_pending(Admission::Counts& c, const IpAddress& address, bool new_address) {
  if (auto it = c.pending.find(address); it != c.pending.end() && --it->second == 0) c.pending.erase(it);
  if (new_address && c.new_address_pending > 0) --c.new_address_pending;
}

}  // namespace

IpAddress fold_address(const IpAddress& address) {
  // Without folding, one phone could be counted under two addresses, once as IPv4 and once as
  // mapped IPv6.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}

bool is_local_address(const IpAddress& raw) {
  const IpAddress address = fold_address(raw);
  if (address.is_v4()) {
    const uint32_t a = address.to_v4().to_uint();
    return in_v4(a, 0x0A000000, 8) || in_v4(a, 0x7F000000, 8) || in_v4(a, 0xAC100000, 12) ||
           in_v4(a, 0xC0A80000, 16) || in_v4(a, 0xA9FE0000, 16);
  }
  const auto bytes = address.to_v6().to_bytes();
  if (address.to_v6().is_loopback()) return true;
  if ((bytes[0] & 0xFE) == 0xFC) return true;                        // fc00::/7
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

AdmissionTicket::AdmissionTicket(std::shared_ptr<Admission> admission, IpAddress address, bool new_address,
                                 std::chrono::seconds deadline)
    : admission_(std::move(admission)), address_(address), new_address_(new_address), deadline_(deadline) {}

AdmissionTicket::~AdmissionTicket() {
  // No other holder is left, so the pending flag is read without its lock order mattering.
  std::lock_guard lock(admission_->mutex_);
  auto& c = admission_->counts_;
  if (c.open > 0) --c.open;
  if (pending_) drop_pending(c, address_, new_address_);
}

bool AdmissionTicket::pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

Admission::Counts Admission::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::shared_ptr<AdmissionTicket> admit_connection(const std::shared_ptr<Admission>& admission,
                                                  const IpAddress& raw) {
  const IpAddress address = fold_address(raw);
  std::lock_guard lock(admission->mutex_);
  auto& c = admission->counts_;
  if (c.open >= kMaxOpen) return nullptr;
  if (auto it = c.pending.find(address); it != c.pending.end() && it->second >= kMaxPendingPerAddress) return nullptr;
  const bool known = std::find(c.recent.begin(), c.recent.end(), address) != c.recent.end();
  if (!known && c.new_address_pending >= kMaxNewAddressPending) return nullptr;
  // Under load a connection gets less time to prove itself.
  const auto deadline = (c.open > 5 || c.new_address_pending >= 2) ? std::chrono::seconds(3) : std::chrono::seconds(10);
  // Nothing was changed before this point, so a refusal needs no undoing. The deadline above was
  // chosen without counting this connection: with six already open, the seventh gets 3 s.
  ++c.open;
  ++c.pending[address];
  if (!known) ++c.new_address_pending;
  return std::make_shared<AdmissionTicket>(admission, address, !known, deadline);
}

void mark_authenticated(AdmissionTicket& ticket) {
  // Held to the end so that two simultaneous calls cannot both give back the waiting counts.
  std::lock_guard ticket_lock(ticket.pending_mutex_);
  if (!ticket.pending_) return;
  ticket.pending_ = false;
  std::lock_guard lock(ticket.admission_->mutex_);
  auto& c = ticket.admission_->counts_;
  drop_pending(c, ticket.address_, ticket.new_address_);
  // Removing the address before putting it in front prevents duplicates; the resize then drops the
  // oldest.
  std::erase(c.recent, ticket.address_);
  c.recent.insert(c.recent.begin(), ticket.address_);
  if (c.recent.size() > kRecentAddresses) c.recent.resize(kRecentAddresses);
}
