#pragma once
// The Spotify watcher's queue of wake-up reasons: the bus notifications and sync_spotify_watcher
// put signals in, the watcher takes them out. Unbounded; any thread may send.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

enum class SpotifySignal {
  Refresh,      // something of Spotify's player changed: read again
  Resubscribe,  // the set of players changed: look for Spotify's again, then read
  Stop,         // end the watcher
};

class SpotifyChannel {
 public:
  void send(SpotifySignal signal) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(signal);
      wake = waker_;
    }
    if (wake) wake();
  }

  std::optional<SpotifySignal> try_take() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    auto signal = queue_.front();
    queue_.pop_front();
    return signal;
  }

  // The next signal; `wait` runs the watcher's event loop (where notifications send theirs) and
  // returns after each event or wake-up.
  SpotifySignal take(const std::function<void()>& wait) {
    for (;;) {
      if (auto signal = try_take()) return *signal;
      wait();
    }
  }

  // How a sender wakes the watcher's event loop; nullptr while it has none.
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

 private:
  std::mutex mutex_;
  std::deque<SpotifySignal> queue_;
  std::function<void()> waker_;
};
