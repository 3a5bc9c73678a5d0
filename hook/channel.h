#pragma once
// An unbounded channel between the hook program's threads: a send never blocks, and the channel
// counts as closed once every sender is gone. Receivers wait with a deadline.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace hook {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> items;
    int senders = 0;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->cv.notify_all();
    }
    void send(T value) const {
      std::lock_guard lock(state_->mutex);
      state_->items.push_back(std::move(value));
      state_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
  };

  enum class Status { Value, Timeout, Closed };
  struct Received {
    Status status;
    std::optional<T> value;
  };

  Sender sender() const { return Sender(state_); }

  // The next value, or Timeout at the deadline, or Closed when no sender is left and nothing waits.
  template <class Clock, class Duration>
  Received receive_until(std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (!state_->items.empty()) {
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        return {Status::Value, std::move(value)};
      }
      if (state_->senders == 0) return {Status::Closed, std::nullopt};
      if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout && state_->items.empty() &&
          state_->senders != 0)
        return {Status::Timeout, std::nullopt};
    }
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace hook
