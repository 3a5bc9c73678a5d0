#include "app/integrations/wake_signal.h"

#include <boost/asio/post.hpp>

// Every call on the timer happens under the mutex, so a signal from any thread never races the
// waiter arming or finishing its wait.
void WakeSignal::signal() {
  std::lock_guard lock(mutex_);
  if (waiting_) {
    waiting_->cancel();
    return;
  }
  pending_ = true;
}

void WakeSignal::async_wait(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration wait,
                            std::function<void()> done) {
  std::lock_guard lock(mutex_);
  if (pending_) {
    pending_ = false;
    boost::asio::post(timer.get_executor(), std::move(done));
    return;
  }
  waiting_ = &timer;
  timer.expires_after(wait);
  timer.async_wait([this, done = std::move(done)](const boost::system::error_code&) {
    {
      std::lock_guard inner(mutex_);
      waiting_ = nullptr;
    }
    done();
  });
}

void WakeSignal::cancel_wait() {
  std::lock_guard lock(mutex_);
  if (waiting_) waiting_->cancel();
}

bool WakeSignal::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void WakeSignal::clear() {
  std::lock_guard lock(mutex_);
  pending_ = false;
}
