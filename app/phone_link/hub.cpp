#include "app/phone_link/hub.h"

#include <vector>

#include "app/phone_link/outgoing_queue.h"

uint64_t PhoneHub::add_phone(std::shared_ptr<QueueSender> sender) {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_id_++;
  phones_.emplace(id, std::move(sender));
  return id;
}

void PhoneHub::remove_phone(uint64_t id) {
  std::shared_ptr<QueueSender> gone;
  std::lock_guard lock(mutex_);
  if (auto it = phones_.find(id); it != phones_.end()) {
    gone = std::move(it->second);
    phones_.erase(it);
  }
}

std::size_t PhoneHub::phone_count() const {
  std::lock_guard lock(mutex_);
  return phones_.size();
}

void PhoneHub::disconnect_all_phones(const std::string& code, const std::string& message) {
  std::map<uint64_t, std::shared_ptr<QueueSender>> phones;
  {
    std::lock_guard lock(mutex_);
    phones.swap(phones_);
  }
  // Outside the lock: a queue's handlers may run in the push.
  for (auto& [id, sender] : phones) sender->try_push(OutgoingItem::close(code, message));
}
