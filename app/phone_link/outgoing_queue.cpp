/*
 * Hands items from several senders to one writer through a bounded buffer, without blocking a
 * thread until there is room. Changes are made under the mutex; settle_locked then matches items,
 * waiting pushes and the pending pop, and collects the handlers that became ready. They run after
 * the lock is released, so a handler may call the queue again.
 */
#include "app/phone_link/outgoing_queue.h"

#include "app/foundation/json.h"

std::shared_ptr<OutgoingQueue> OutgoingQueue::create(std::size_t capacity) {
  // The constructor is private, which std::make_shared cannot reach; the shared_ptr is needed for
  // shared_from_this in sender().
  return std::shared_ptr<OutgoingQueue>(new OutgoingQueue(capacity));
}

std::shared_ptr<QueueSender> OutgoingQueue::sender() {
  {
    std::lock_guard lock(mutex_);
    // The sender is counted here and not in the constructor of QueueSender, whose destructor takes
    // the count down again.
    ++senders_;
  }
  return std::make_shared<QueueSender>(shared_from_this());
}

std::vector<std::function<void()>> OutgoingQueue::settle_locked() {
  std::vector<std::function<void()>> ready;
  if (closed_) {
    for (auto& [item, done] : waiting_) ready.push_back([done = std::move(done)] { done(false); });
    waiting_.clear();
    items_.clear();
    if (pop_) ready.push_back([pop = std::move(pop_)] { pop(std::nullopt); });
    // A moved-from std::function has an unspecified state, so it is emptied explicitly; later
    // calls test pop_ to see whether the writer waits.
    pop_ = nullptr;
    return ready;
  }
  while (!waiting_.empty() && items_.size() < capacity_) {
    items_.push_back(std::move(waiting_.front().first));
    ready.push_back([done = std::move(waiting_.front().second)] { done(true); });
    waiting_.pop_front();
  }
  if (pop_ && !items_.empty()) {
    // A pop receives one item and is then used up. With 64 items queued and one push waiting, the
    // first item goes to the writer, the waiting one moves in and its done(true) follows.
    ready.push_back([pop = std::move(pop_), item = std::move(items_.front())]() mutable { pop(std::move(item)); });
    items_.pop_front();
    pop_ = nullptr;
    // Room was made: a waiting push may move in.
    while (!waiting_.empty() && items_.size() < capacity_) {
      items_.push_back(std::move(waiting_.front().first));
      ready.push_back([done = std::move(waiting_.front().second)] { done(true); });
      waiting_.pop_front();
    }
  } else if (pop_ && senders_ == 0 && waiting_.empty()) {
    // The items are known to be empty here, since the branch above would otherwise have served the
    // pop.
    ready.push_back([pop = std::move(pop_)] { pop(std::nullopt); });
    pop_ = nullptr;
  }
  return ready;
}

namespace {
void run_all(std::vector<std::function<void()>>& ready) {
  for (auto& fn : ready) fn();
}
}  // namespace

void OutgoingQueue::pop(std::function<void(std::optional<OutgoingItem>)> handler) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    // One pop may be pending at a time: a new handler replaces an unanswered one, which is then
    // never called.
    pop_ = std::move(handler);
    ready = settle_locked();
  }
  run_all(ready);
}

void OutgoingQueue::close() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready = settle_locked();
  }
  run_all(ready);
}

std::size_t OutgoingQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

PushResult OutgoingQueue::try_push(OutgoingItem item) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return PushResult::closed;
    // Waiting pushes fill free room at once, so while one waits the buffer is full and try_push
    // cannot overtake it.
    if (items_.size() >= capacity_) return PushResult::full;
    items_.push_back(std::move(item));
    ready = settle_locked();
  }
  run_all(ready);
  return PushResult::queued;
}

void OutgoingQueue::push(OutgoingItem item, std::function<void(bool queued)> done) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      ready.push_back([done = std::move(done)] { done(false); });
    } else {
      // Even with room available the item passes through waiting_, which keeps the order;
      // done(true) then runs before push returns.
      waiting_.emplace_back(std::move(item), std::move(done));
      ready = settle_locked();
    }
  }
  run_all(ready);
}

void OutgoingQueue::sender_gone() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    if (senders_ > 0) --senders_;
    ready = settle_locked();
  }
  run_all(ready);
}

std::string OutgoingItem::close_line() const {
  Json error = Json::object();
  error["type"] = "error";
  error["code"] = code;
  error["message"] = message;
  return error.dump() + "\n";
}
