/*
 * Carries answers from the island and the phone to the connection that holds a permission request.
 * reply_to_request looks up the request's queue in the shared map and pushes the reply, and the
 * queue's callback then wakes the connection to pop it. An acknowledgement leaves the entry in the
 * map, while a final reply takes it out, so a second final reply finds no queue. Recap bookkeeping
 * comes before the reply, because the connection forgets the request's agent as soon as it
 * finishes.
 */
#include "app/agents/pending.h"

#include <unistd.h>

#include <atomic>
#include <cmath>

#include "app/agents/recap_store.h"
#include "app/agents/recap_tally.h"
#include "app/foundation/log.h"
#include "app/foundation/util.h"

bool ReplyQueue::push(ApprovalReply reply) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || queue_.size() >= kCapacity) return false;
    queue_.push_back(std::move(reply));
    // Copied under the lock and called after it is released: the callback may lead back into this
    // queue, and the mutex is not recursive. The copy also stays valid if close_receiver clears
    // the member meanwhile.
    notify = notify_;
  }
  if (notify) notify();
  return true;
}

// An empty result means nothing is queued now, not that the request is over; the receiver asks
// closed() for that.
std::optional<ApprovalReply> ReplyQueue::pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  ApprovalReply r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

bool ReplyQueue::closed() const {
  std::lock_guard lock(mutex_);
  // Both parts are needed: with senders_gone_ alone, a final answer still in the queue could be
  // lost.
  return senders_gone_ && queue_.empty();
}

void ReplyQueue::close_senders() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    // Keeps a repeated close from waking the receiver again.
    if (senders_gone_) return;
    senders_gone_ = true;
    notify = notify_;
  }
  if (notify) notify();
}

void ReplyQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  queue_.clear();
  // Releases whatever the callback captured. A close_senders that follows then has nobody to wake.
  notify_ = nullptr;
}

// Doesn't report replies that are already queued, so the callback belongs in place before the
// queue is put into Pending.
void ReplyQueue::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

void Pending::insert(const std::string& id, std::shared_ptr<ReplyQueue> queue) {
  std::lock_guard lock(mutex_);
  map_[id] = std::move(queue);
}

void Pending::remove(const std::string& id) {
  std::shared_ptr<ReplyQueue> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return;
    // Moved out so that close_senders, which runs the queue's callback, is called without the
    // map's lock. An unknown id is normal here, since a final reply has already taken its entry.
    gone = std::move(it->second);
    map_.erase(it);
  }
  gone->close_senders();
}

std::shared_ptr<ReplyQueue> Pending::find(const std::string& id, bool take) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  std::shared_ptr<ReplyQueue> q = it->second;
  // Lookup and removal share one lock, so of two final replies racing for the same id only one
  // gets the queue.
  if (take) map_.erase(it);
  return q;
}

size_t Pending::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

Pending& pending() {
  static Pending instance;
  return instance;
}

std::string next_request_id() {
  static std::atomic<uint64_t> counter{0};
  // Relaxed order is enough, as only distinct numbers are needed. fetch_add returns the old value,
  // hence the 1 added for the first id.
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::to_string(static_cast<long long>(::getpid())) + "-" + std::to_string(n);
}

uint32_t permission_wait_seconds(const Json& event) {
  constexpr uint32_t kMin = 108, kMax = 578;
  auto it = event.find("nubix_wait_s");
  if (it == event.end()) return kMin;
  double secs = 0;
  // Must come before the integer test, which is true for unsigned values as well. The range is
  // checked before narrowing: 4294967396 gives 578, whereas casting first would wrap it to 100.
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    return v < kMin ? kMin : (v > kMax ? kMax : static_cast<uint32_t>(v));
  }
  if (it->is_number_integer()) return kMin;  // negative
  if (!it->is_number_float()) return kMin;
  secs = it->get<double>();
  // Whole numbers written as floats are accepted: 300.0 gives 300, but 300.5 falls back to 108.
  if (!std::isfinite(secs) || secs < 0 || std::floor(secs) != secs) return kMin;
  if (secs < kMin) return kMin;
  if (secs > kMax) return kMax;
  return static_cast<uint32_t>(secs);
}

void reply_to_request(const std::string& id, ApprovalReply reply, bool keep) {
  std::shared_ptr<ReplyQueue> queue = pending().find(id, !keep);
  if (!queue) {
    app_log("reply for id=" + id + " — no pending request");
    return;
  }
  // The push comes before the close; the other way round, the connection could see a closed, empty
  // queue and end without the answer. A reply is dropped if the queue is full or the wait has
  // ended.
  queue->push(std::move(reply));
  if (!keep) queue->close_senders();
}

void forget_approval_agent(const std::string& id) {
  with_recap_store([&](recap::Store& store) { store.approval_agents.erase(id); });
}

void record_decision(const std::string& id, const std::string& decision) {
  with_recap_store([&](recap::Store& store) {
    const auto now = static_cast<int64_t>(unix_now_secs());
    std::string agent = "integration_claude";
    if (auto it = store.approval_agents.find(id); it != store.approval_agents.end()) {
      agent = std::move(it->second);
      // Taken out before the check of the preference, so the entry doesn't linger while the recap
      // is off.
      store.approval_agents.erase(it);
    }
    if (!store.prefs.enabled) return;
    std::string word;
    // "always" is recorded as "allow". Any other word is left out of the recap, although
    // send_decision sends it as "deny".
    if (decision == "deny") word = "deny";
    else if (decision == "allow" || decision == "always") word = "allow";
    else return;
    store.decisions.push_back({agent, now, word});
    prune_recap(store, now);
    save_recap(store);
  });
}

void send_decision(const std::string& id, const std::string& decision) {
  // An unknown word falls to "deny", so it can't approve anything.
  const std::string word = (decision == "allow" || decision == "always") ? "allow" : "deny";
  app_log("decision id=" + id + " " + word);
  reply_to_request(id, ApprovalAnswer{word}, false);
}

void send_question_answers(const std::string& id, const Json& answers) {
  app_log("decision id=" + id + " answered a question");
  Json line = Json::object();
  line["answers"] = answers.is_object() ? answers : Json::object();
  // Invalid UTF-8 is replaced, where the default handler would throw. The dump has no line breaks,
  // which matters because the connection ends the answer with a newline.
  reply_to_request(id, ApprovalAnswer{line.dump(-1, ' ', false, Json::error_handler_t::replace)}, false);
}

namespace {

// Our ids are a few dozen characters: a longer one names no request, and is not written to the log.
std::optional<std::string> refused_request_id(std::string_view command, const std::string& request_id) {
  // Counts bytes, not characters: 128 pass and 129 are refused. The message leaves the id itself
  // out.
  if (request_id.size() <= kMaxRequestIdBytes) return std::nullopt;
  return "invalid args `requestId` for command `" + std::string(command) + "`: longer than " +
         std::to_string(kMaxRequestIdBytes) + " bytes";
}

}  // namespace

std::expected<Json, std::string> approval_ack(const std::string& request_id) {
  if (auto refused = refused_request_id("approval_ack", request_id)) return std::unexpected(*refused);
  // Keeps the entry, since the real answer is still to come; the connection moves from its short
  // acknowledgement timer to the full wait.
  reply_to_request(request_id, ApprovalAck{}, true);
  return Json(nullptr);
}

std::expected<Json, std::string> approval_decline(const std::string& request_id) {
  if (auto refused = refused_request_id("approval_decline", request_id)) return std::unexpected(*refused);
  forget_approval_agent(request_id);
  app_log("decline id=" + request_id);
  // The connection closes without sending an answer line, and nothing is recorded for the recap.
  reply_to_request(request_id, ApprovalDecline{}, false);
  return Json(nullptr);
}

std::expected<Json, std::string> approval_decision(const std::string& request_id, const std::string& decision) {
  if (auto refused = refused_request_id("approval_decision", request_id)) return std::unexpected(*refused);
  // Recorded first: once the reply is out, the connection may finish and drop the agent, and the
  // decision would be booked under the default "integration_claude".
  record_decision(request_id, decision);
  send_decision(request_id, decision);
  return Json(nullptr);
}

std::expected<Json, std::string> approval_answer(const std::string& request_id, const Json& answers) {
  if (auto refused = refused_request_id("approval_answer", request_id)) return std::unexpected(*refused);
  // Checked before anything is touched, so refused answers leave the request waiting.
  if (!answers.is_object())
    return std::unexpected(std::string("invalid args `answers` for command `approval_answer`: expected an object"));
  forget_approval_agent(request_id);
  send_question_answers(request_id, answers);
  return Json(nullptr);
}

void phone_decision(const std::string& request_id, const std::string& decision) {
  record_decision(request_id, decision);
  send_decision(request_id, decision);
}

// Answers that are not an object aren't refused on this road: they go out as an empty object and
// end the request.
void phone_answer(const std::string& request_id, const Json& answers) {
  forget_approval_agent(request_id);
  send_question_answers(request_id, answers);
}
