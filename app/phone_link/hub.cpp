/*
 * Keeps the latest state published for the connected phones and turns changes into protocol lines
 * pushed onto their queues. A new phone is given the stored state and joins the list under one
 * lock, so it misses no change made in between. Requests coming back from phones are checked
 * against the pending record or a rate limit, and go to PhoneEvents after the lock is released. A
 * pending approval or question is removed before its settling is announced, so only the first
 * accepted decision or answer counts.
 */
#include "app/phone_link/hub.h"

#include <algorithm>

#include "app/phone_link/outgoing_queue.h"
#include "app/phone_link/protocol.h"

namespace {

std::shared_ptr<const std::string> shared_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

bool answers_phone(const PhoneClient& phone) { return phone.answers; }
bool every_phone(const PhoneClient&) { return true; }

}  // namespace

std::vector<std::shared_ptr<const std::string>> PhoneHub::catch_up_lines_locked(const PhoneClient& phone) const {
  // Order: sessions (always), the pending approval, the pending question (answers), the outfit
  // (prefs), the service cards (allowed services), the usage line (usage), the recap line (recap;
  // the detailed one with details). Each record joins here in that place once the hub keeps it.
  std::vector<std::shared_ptr<const std::string>> lines;
  lines.push_back(shared_text(sessions_line(sessions_, phone.details, phone.diffs)));
  if (approval_) lines.push_back(shared_text(approval_line(*approval_)));
  if (question_ && phone.answers) lines.push_back(shared_text(question_line(*question_)));
  if (outfit_ && phone.prefs) lines.push_back(shared_text(prefs_line(*outfit_)));
  if (auto services = services_line(services_, phone.services)) lines.push_back(shared_text(std::move(*services)));
  if (usage_line_ && phone.usage) lines.push_back(usage_line_);
  if (recap_basic_ && phone.recap) lines.push_back(phone.details ? recap_detailed_ : recap_basic_);
  return lines;
}

void PhoneHub::resolve_stale_locked(uint64_t now) {
  if (question_ && age_millis(now, question_->published_at) > kQuestionMaxAgeMs) {
    // The line is built before the reset, since the fingerprint lives in the record being removed.
    const auto line = shared_text(approval_resolved_line(question_->fingerprint));
    question_.reset();
    fan_out_locked(line, answers_phone);
  }
  if (approval_ && age_millis(now, approval_->created_at) > kApprovalMaxAgeMs) {
    const auto line = shared_text(approval_resolved_line(approval_->fingerprint));
    approval_.reset();
    fan_out_locked(line, every_phone);
  }
}

Subscription PhoneHub::hub_subscribe(std::shared_ptr<QueueSender> queue, uint64_t now, PhoneCaps caps) {
  std::lock_guard lock(mutex_);
  // Runs before the new phone is listed, so that phone sees neither the stale record nor its
  // settling.
  resolve_stale_locked(now);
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
  // Listed last, so the catch-up lines precede any later broadcast in its queue.
  clients_.push_back(std::move(phone));
  return subscription;
}

void PhoneHub::hub_unsubscribe(uint64_t conn) {
  std::shared_ptr<QueueSender> gone;  // released after the lock
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(clients_, conn, &PhoneClient::conn);
  // A phone dropped after a refused push has already left the list, so unsubscribing it later ends
  // here.
  if (it == clients_.end()) return;
  gone = std::move(it->queue);
  clients_.erase(it);
}

void PhoneHub::fan_out_locked(const std::shared_ptr<const std::string>& line,
                              const std::function<bool(const PhoneClient&)>& filter) {
  // The predicate both pushes the line and decides on removal: true removes the phone. It runs
  // once per phone, so none gets the line twice.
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

std::size_t PhoneHub::hub_broadcast_relay(std::shared_ptr<const std::string> line) {
  std::lock_guard lock(mutex_);
  std::size_t told = 0;
  std::erase_if(clients_, [&](PhoneClient& phone) {
    if (!phone.relay) return false;
    // Only phones whose queue took the line are counted: with three relay phones and one full
    // queue the result is 2.
    if (phone.queue->try_push(OutgoingItem::line(line)) == PushResult::queued) return ++told, false;
    phone.dropped->store(true);
    return true;
  });
  return told;
}

void PhoneHub::hub_publish(const std::vector<SessionIn>& sessions, const std::optional<ApprovalIn>& approval,
                           uint64_t now) {
  // One lock covers both parts, so no other hub call can put a line between the sessions and the
  // approval.
  std::lock_guard lock(mutex_);
  publish_sessions_locked(sessions, now);
  publish_approval_locked(approval, now);
}

void PhoneHub::publish_sessions_locked(const std::vector<SessionIn>& sessions, uint64_t now) {
  std::vector<SessionRecord> records;
  for (const SessionIn& session : sessions) {
    // Skipped before the count, so sessions without a pill id use up none of the kMaxSessions
    // places.
    if (session.pill_id.empty()) continue;
    // Receives the previous list, which is why sessions_ is replaced only after the loop.
    records.push_back(normalize_session(session, now, sessions_));
    if (records.size() == kMaxSessions) break;
  }
  const bool changed = records != sessions_;
  sessions_ = std::move(records);
  if (!changed) return;
  // One text per pair of (details, diffs) that registered phones have, shared by all of them.
  std::shared_ptr<const std::string> lines[2][2];
  // Texts are built in this first pass and pushed in the second. Five phones sharing two
  // capability pairs cost two texts, and every slot the second pass reads is filled because
  // clients_ cannot change under the lock.
  for (const PhoneClient& phone : clients_) {
    auto& line = lines[phone.details][phone.diffs];
    if (!line) line = shared_text(sessions_line(sessions_, phone.details, phone.diffs));
  }
  std::erase_if(clients_, [&lines](PhoneClient& phone) {
    if (phone.queue->try_push(OutgoingItem::line(lines[phone.details][phone.diffs])) == PushResult::queued) return false;
    phone.dropped->store(true);
    return true;
  });
}

void PhoneHub::publish_approval_locked(const std::optional<ApprovalIn>& approval, uint64_t now) {
  // With A held, A again changes nothing, B settles A and is then sent, and no approval only
  // settles A.
  if (approval_) {
    // The same request again stays as it was first published: no new fingerprint, no new time.
    if (approval && approval->request_id == approval_->request_id) return;
    const auto resolved = shared_text(approval_resolved_line(approval_->fingerprint));
    approval_.reset();
    fan_out_locked(resolved, every_phone);
  }
  // An empty request id counts as no approval, but a held one has already been settled above.
  if (!approval || approval->request_id.empty()) return;
  approval_ = make_pending_approval(*approval, now);
  fan_out_locked(shared_text(approval_line(*approval_)), every_phone);
}

void PhoneHub::hub_publish_question(const std::optional<QuestionIn>& question, uint64_t now) {
  // A question outside the limits is treated as absent even when it repeats the held id, so it
  // settles the held one.
  const bool valid = question && question_within_limits(*question);
  std::lock_guard lock(mutex_);
  if (question_) {
    if (valid && question->request_id == question_->request_id) return;
    const auto resolved = shared_text(approval_resolved_line(question_->fingerprint));
    question_.reset();
    fan_out_locked(resolved, answers_phone);
  }
  if (!valid) return;
  question_ = make_pending_question(*question, now);
  fan_out_locked(shared_text(question_line(*question_)), answers_phone);
}

void PhoneHub::hub_decide(const std::string& fingerprint, const std::string& decision, uint64_t now) {
  if (decision != "allow" && decision != "deny") return;
  const bool allow = decision == "allow";
  std::string request_id;
  {
    std::lock_guard lock(mutex_);
    // A decision on an earlier approval, or one arriving after another phone's was accepted, stops
    // here because the record is gone or has a different fingerprint.
    if (!approval_ || !constant_time_eq(fingerprint, approval_->fingerprint)) return;
    // Only part of a truncated command was shown: the phone may refuse it, never allow it.
    if (allow && approval_->truncated) return;
    const PendingApproval held = std::move(*approval_);
    approval_.reset();
    fan_out_locked(shared_text(approval_resolved_line(held.fingerprint)), every_phone);
    // A decision that comes too late still settles the approval on the phones, but the application
    // is not told.
    if (age_millis(now, held.created_at) > kApprovalMaxAgeMs) return;
    request_id = held.request_id;
  }
  // The lock is released by now, so the receiver may call back into the hub without deadlocking.
  if (events_) events_->decided(request_id, allow);
}

void PhoneHub::hub_answer_question(const std::string& fingerprint, const std::vector<std::vector<std::string>>& picks,
                                   uint64_t now) {
  std::string request_id;
  std::optional<Json> answers;
  {
    std::lock_guard lock(mutex_);
    if (!question_ || !constant_time_eq(fingerprint, question_->fingerprint)) return;
    // Worked out before the question is removed: picks that yield no answers leave it pending, and
    // a phone can try again.
    answers = answers_for(*question_, picks);
    if (!answers) return;
    const PendingQuestion held = std::move(*question_);
    question_.reset();
    fan_out_locked(shared_text(approval_resolved_line(held.fingerprint)), answers_phone);
    if (age_millis(now, held.published_at) > kQuestionMaxAgeMs) return;
    request_id = held.request_id;
  }
  if (events_) events_->answered(request_id, *answers);
}

void PhoneHub::hub_get_diff(uint64_t conn, const std::string& pill_id, uint64_t file_id, uint64_t now) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find_if(clients_, [conn](const PhoneClient& p) { return p.conn == conn && p.diffs; });
    if (it == clients_.end()) return;
    // The window slides: if 20 requests were accepted at 1,000 ms, one at 10,999 is refused (age
    // 9,999) and one at 11,000 passes. Refused requests are not recorded, so they do not prolong
    // the wait.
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
    // The swap empties the list in one step, so later broadcasts reach none of these phones even
    // while their closes are still being pushed.
    phones.swap(clients_);
  }
  // Outside the lock: a queue's handlers may run in the push.
  for (auto& phone : phones) {
    if (phone.queue->try_push(OutgoingItem::close(code, message)) != PushResult::queued) phone.dropped->store(true);
  }
}
