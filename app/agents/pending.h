#pragma once
// Permission requests waiting for an answer. The pipe server registers each waiting request here;
// the island's approval commands and the phone link reach it through the operations below. A
// reply never blocks its sender: it is queued (room for four) and the waiting connection picks it up.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "app/foundation/json.h"

struct ApprovalAck {};
struct ApprovalDecline {};
struct ApprovalAnswer {
  std::string text;  // "allow", "deny" or {"answers":{...}} as compact JSON
};
using ApprovalReply = std::variant<ApprovalAck, ApprovalDecline, ApprovalAnswer>;

// One request's bounded reply queue. Senders push; the waiting connection pops. Once the last
// sender has let go (the entry left `Pending`) and the queue is empty, it counts as closed.
class ReplyQueue {
 public:
  static constexpr size_t kCapacity = 4;

  // false when full or when the receiver has gone.
  bool push(ApprovalReply reply);
  std::optional<ApprovalReply> pop();
  bool closed() const;                    // no sender left and nothing queued
  void close_senders();                   // the `Pending` entry was removed
  void close_receiver();                  // the wait has ended; later pushes are dropped
  // Called (without the queue lock) after each successful push and when the senders close.
  void set_notify(std::function<void()> notify);

 private:
  mutable std::mutex mutex_;
  std::deque<ApprovalReply> queue_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  std::function<void()> notify_;
};

// The managed `Pending` state: request id -> the request's reply queue.
class Pending {
 public:
  void insert(const std::string& id, std::shared_ptr<ReplyQueue> queue);
  // Removes the entry; its queue then closes once drained.
  void remove(const std::string& id);
  // The queue, and when take is true the entry is removed first.
  std::shared_ptr<ReplyQueue> find(const std::string& id, bool take);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<ReplyQueue>> map_;
};
Pending& pending();

// "<own pid>-<n>", n counting from 1 per run.
std::string next_request_id();

// Seconds a request waits after its acknowledgement: `nubix_wait_s` when it is a non-negative whole
// number, clamped to 108..578; 108 otherwise.
uint32_t permission_wait_seconds(const Json& event);

// Delivers one reply; with keep false the entry is removed before the reply is queued.
void reply_to_request(const std::string& id, ApprovalReply reply, bool keep);
// Drops the request's agent from the recap store's request-to-agent map (when the store is managed).
void forget_approval_agent(const std::string& id);
// Records the decision for the weekly recap (see recap_store.h), before send_decision.
void record_decision(const std::string& id, const std::string& decision);
// "allow" and "always" give "allow", anything else "deny".
void send_decision(const std::string& id, const std::string& decision);
// Sends {"answers": answers} as compact JSON.
void send_question_answers(const std::string& id, const Json& answers);

// The longest request id the page commands take; a longer one is refused ("invalid args
// `requestId` for command `approval_ack`: longer than 128 bytes") before it reaches a log line.
inline constexpr size_t kMaxRequestIdBytes = 128;

// Page commands of the island (the dispatcher reads the arguments). All answer null.
std::expected<Json, std::string> approval_ack(const std::string& request_id);
std::expected<Json, std::string> approval_decline(const std::string& request_id);
std::expected<Json, std::string> approval_decision(const std::string& request_id, const std::string& decision);
std::expected<Json, std::string> approval_answer(const std::string& request_id, const Json& answers);

// The phone link's two operations: the same roads as approval_decision and approval_answer.
void phone_decision(const std::string& request_id, const std::string& decision);
void phone_answer(const std::string& request_id, const Json& answers);
