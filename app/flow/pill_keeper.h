#pragma once
// The pill keeper: one thread that looks after the pill window while it shows. Every pass (33 ms)
// it makes the window let the pointer through everywhere but the page's drawn rectangles; about
// five times a second it moves the pill to the monitor in use; about once a second it reloads a
// page that stopped reporting and puts the window back on top when a plain window covered it.
// While the pill is parked it sleeps on the pill's wake flag and costs nothing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class PillControl;

class PillKeeper {
 public:
  explicit PillKeeper(std::shared_ptr<PillControl> pill);
  // One pass of the loop, the pause included; false once the keeper was asked to stop.
  bool pass();
  void run();

 private:
  void monitor_check();
  void topmost_check();
  void pointer_check();

  std::shared_ptr<PillControl> pill_;
  uint32_t tick_ = 0;
  bool force_topmost_ = true;
  std::optional<bool> pass_through_;
  uint32_t put_back_ = 0;
  uint32_t failed_ = 0;
  std::optional<std::string> last_error_;
  std::optional<std::chrono::steady_clock::time_point> last_report_at_;
};

// Starts the keeper thread for the life of the program (until stop_pill_keeper).
void start_pill_keeper(std::shared_ptr<PillControl> pill);
// Wakes the keeper to end and waits for it. Any thread but the keeper's.
void stop_pill_keeper();
