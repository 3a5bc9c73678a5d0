#pragma once
// A wake signal for a task that waits on a timer of the asynchronous runtime: signal() ends the
// current wait at once; a signal given while nobody waits is kept (one at most) and ends the next
// wait at once. Any thread may signal; one waiter at a time.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <mutex>

class WakeSignal {
 public:
  void signal();
  // Waits on `timer` for `wait` or a signal, then calls `done` (on the timer's executor, or at once
  // on this thread's post when a signal was kept).
  void async_wait(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration wait, std::function<void()> done);
  // Ends the current wait, if any, without keeping a signal (a task being stopped).
  void cancel_wait();
  // Whether a signal is kept for the next wait.
  bool pending() const;
  // Forgets a kept signal.
  void clear();

 private:
  mutable std::mutex mutex_;
  bool pending_ = false;
  boost::asio::steady_timer* waiting_ = nullptr;
};
