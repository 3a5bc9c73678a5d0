#pragma once
// One phone's end of the hub (a real outgoing queue of 64 items) and a PhoneEvents that records
// what the hub hands on, for the hub's tests.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/phone_link/hub.h"
#include "app/phone_link/outgoing_queue.h"

namespace test {

struct GetDiffCall {
  uint64_t conn;
  std::string pill;
  uint64_t file;
  bool operator==(const GetDiffCall&) const = default;
};

class RecordingPhoneEvents final : public PhoneEvents {
 public:
  void decided(const std::string& request_id, bool allow) override {
    std::lock_guard lock(mutex_);
    decisions_.push_back(request_id + (allow ? " allow" : " deny"));
  }
  void get_diff(uint64_t conn, const std::string& pill_id, uint64_t file_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({conn, pill_id, file_id});
  }
  void answered(const std::string& request_id, const Json& answers) override {
    std::lock_guard lock(mutex_);
    answers_.push_back(request_id + " " + answers.dump());
  }
  std::vector<GetDiffCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // "<id> allow" / "<id> deny", in order.
  std::vector<std::string> decisions() const {
    std::lock_guard lock(mutex_);
    return decisions_;
  }
  // "<id> <answers as compact JSON>", in order.
  std::vector<std::string> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<GetDiffCall> calls_;
  std::vector<std::string> decisions_;
  std::vector<std::string> answers_;
};

struct FakePhone {
  std::shared_ptr<OutgoingQueue> queue = OutgoingQueue::create();
  std::shared_ptr<QueueSender> own = queue->sender();  // the session's own handle
  Subscription sub;

  // Everything queued so far: a line's text, or "close code message".
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (queue->size() > 0) {
      queue->pop([&out](std::optional<OutgoingItem> item) {
        if (!item) return;
        out.push_back(item->is_close() ? "close " + item->code + " " + item->message : *item->text);
      });
    }
    return out;
  }
};

}  // namespace test
