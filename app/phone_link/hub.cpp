#include "app/phone_link/hub.h"

#include <algorithm>

#include "app/phone_link/outgoing_queue.h"

namespace {

std::shared_ptr<const std::string> shared_line(const Json& object) {
  return std::make_shared<const std::string>(object.dump());
}

// The sessions line a phone sees first. The island's sessions snapshot is not kept yet, so it is
// the empty list every phone is owed before anything else.
std::shared_ptr<const std::string> sessions_line() {
  Json line = Json::object();
  line["type"] = "sessions";
  line["sessions"] = Json::array();
  return shared_line(line);
}

}  // namespace

std::vector<std::shared_ptr<const std::string>> PhoneHub::catch_up_lines_locked(const PhoneClient&) const {
  // Order: sessions (always), the pending approval, the pending question (answers), the outfit
  // (prefs), the service cards (allowed services), the usage line (usage), the recap line (recap;
  // the detailed one with details). Each record joins here in that place once the hub keeps it.
  return {sessions_line()};
}

Subscription PhoneHub::hub_subscribe(std::shared_ptr<QueueSender> queue, uint64_t now, PhoneCaps caps) {
  (void)now;  // pending approvals and questions older than 115 s are resolved here once the hub keeps them
  std::lock_guard lock(mutex_);
  PhoneClient phone;
  phone.services = std::move(caps.services);
  phone.queue = std::move(queue);
  phone.dropped = std::make_shared<std::atomic<bool>>(false);
  phone.conn = next_conn_++;
  phone.details = caps.details;
  phone.answers = caps.answers;
  phone.prefs = caps.prefs;
  phone.diffs = caps.diffs;
  phone.usage = caps.usage;
  phone.recap = caps.recap;
  phone.relay = caps.relay;
  for (auto& line : catch_up_lines_locked(phone)) (void)phone.queue->try_push(OutgoingItem::line(std::move(line)));
  Subscription subscription{phone.conn, phone.dropped};
  clients_.push_back(std::move(phone));
  return subscription;
}

void PhoneHub::hub_unsubscribe(uint64_t conn) {
  std::shared_ptr<QueueSender> gone;  // released after the lock
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(clients_, conn, &PhoneClient::conn);
  if (it == clients_.end()) return;
  gone = std::move(it->queue);
  clients_.erase(it);
}

void PhoneHub::fan_out_locked(const std::shared_ptr<const std::string>& line,
                              const std::function<bool(const PhoneClient&)>& filter) {
  std::erase_if(clients_, [&](PhoneClient& phone) {
    if (!filter(phone)) return false;
    if (phone.queue->try_push(OutgoingItem::line(line)) == PushResult::queued) return false;
    // Too slow or gone: it gets nothing more from the hub and its session ends at its next line.
    phone.dropped->store(true);
    return true;
  });
}

void PhoneHub::hub_broadcast(std::shared_ptr<const std::string> line) {
  std::lock_guard lock(mutex_);
  fan_out_locked(line, [](const PhoneClient&) { return true; });
}

void PhoneHub::hub_broadcast_answers(std::shared_ptr<const std::string> line) {
  std::lock_guard lock(mutex_);
  fan_out_locked(line, [](const PhoneClient& phone) { return phone.answers; });
}

void PhoneHub::hub_decide(const std::string&, const std::string&, uint64_t) {
  // No approval is pending until the island publishes one: every decision is ignored.
}

void PhoneHub::hub_answer_question(const std::string&, const std::vector<std::vector<std::string>>&, uint64_t) {
  // No question is pending until the island publishes one: every answer is ignored.
}

void PhoneHub::hub_get_diff(uint64_t conn, const std::string& pill_id, uint64_t file_id, uint64_t now) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find_if(clients_, [conn](const PhoneClient& p) { return p.conn == conn && p.diffs; });
    if (it == clients_.end()) return;
    std::erase_if(it->get_diff_times, [now](uint64_t t) { return age_millis(now, t) >= kGetDiffWindowMs; });
    if (it->get_diff_times.size() >= kGetDiffLimit) return;
    it->get_diff_times.push_back(now);
  }
  if (events_) events_->get_diff(conn, pill_id, file_id);
}

std::size_t PhoneHub::phone_count() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

void PhoneHub::disconnect_all_phones(const std::string& code, const std::string& message) {
  std::vector<PhoneClient> phones;
  {
    std::lock_guard lock(mutex_);
    phones.swap(clients_);
  }
  // Outside the lock: a queue's handlers may run in the push.
  for (auto& phone : phones) {
    if (phone.queue->try_push(OutgoingItem::close(code, message)) != PushResult::queued) phone.dropped->store(true);
  }
}
