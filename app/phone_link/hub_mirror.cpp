// The hub's side of the island's outfit, plan usage, recap and service cards: compare with what is
// stored, store, fan out. The lines come built (outside the lock) from island_mirror.h.
#include <algorithm>
#include <utility>

#include "app/phone_link/hub.h"
#include "app/phone_link/outgoing_queue.h"

namespace {

// The text is copied once into an immutable string that phone queues can share by pointer, however
// many phones receive it.
std::shared_ptr<const std::string> shared_line(std::string_view text) {
  return std::make_shared<const std::string>(text);
}

}  // namespace

void PhoneHub::hub_publish_prefs(std::string_view outfit) {
  const auto entry = phone_outfit(outfit);
  if (!entry) return;
  std::lock_guard lock(mutex_);
  // An unchanged outfit stops here, so repeating a publish costs the phones no traffic.
  if (outfit_ == entry) return;
  outfit_ = entry;
  fan_out_locked(shared_line(prefs_line(*entry)), [](const PhoneClient& phone) { return phone.prefs; });
}

void PhoneHub::hub_publish_usage(std::optional<std::string> line) {
  std::lock_guard lock(mutex_);
  // With nothing stored there is nothing to withdraw, so a second withdrawal in a row stays
  // silent.
  if (!line && !usage_line_) return;
  if (line && usage_line_ && *line == *usage_line_) return;
  std::shared_ptr<const std::string> text;
  if (line) {
    usage_line_ = shared_line(*line);
    text = usage_line_;
  } else {
    usage_line_.reset();
    text = shared_line(kUsageWithdrawnLine);
  }
  fan_out_locked(text, [](const PhoneClient& phone) { return phone.usage; });
}

void PhoneHub::hub_publish_recap(std::optional<RecapLines> lines) {
  std::lock_guard lock(mutex_);
  if (!lines && !recap_basic_) return;
  // Both recap lines are set and cleared together, so a non-null recap_basic_ is enough to allow
  // reading recap_detailed_.
  if (lines && recap_basic_ && lines->basic == *recap_basic_ && lines->detailed == *recap_detailed_) return;
  if (lines) {
    recap_basic_ = shared_line(lines->basic);
    recap_detailed_ = shared_line(lines->detailed);
  } else {
    recap_basic_.reset();
    recap_detailed_.reset();
  }
  const auto withdrawn = recap_basic_ ? nullptr : shared_line(kRecapWithdrawnLine);
  std::erase_if(clients_, [&](PhoneClient& phone) {
    if (!phone.recap) return false;
    const auto& line = !recap_basic_ ? withdrawn : phone.details ? recap_detailed_ : recap_basic_;
    // The push does not wait for room: a phone whose queue is full or closed is marked as dropped
    // and erased, and the other phones still get the line.
    if (phone.queue->try_push(OutgoingItem::line(line)) == PushResult::queued) return false;
    phone.dropped->store(true);
    return true;
  });
}

void PhoneHub::hub_publish_services(std::vector<ServiceCard> cards) {
  std::lock_guard lock(mutex_);
  // The comparison covers the order of the cards too, so a mere reordering counts as a change.
  if (cards == services_) return;
  const std::vector<ServiceCard> old = std::exchange(services_, std::move(cards));
  std::erase_if(clients_, [&](PhoneClient& phone) {
    if (phone.services.empty()) return false;
    // Phones may see different cards, so the old and new lines are built for each one. If only a
    // card outside its list changed, both texts are equal and nothing is sent; the same holds when
    // neither list has a card for it.
    const auto before = services_line(old, phone.services);
    auto after = services_line(services_, phone.services);
    if (before == after) return false;  // this phone's view did not change
    const auto line = shared_line(after ? *after : kNoServicesLine);
    if (phone.queue->try_push(OutgoingItem::line(line)) == PushResult::queued) return false;
    phone.dropped->store(true);
    return true;
  });
}
