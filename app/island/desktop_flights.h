#pragma once
// Desktop pet flights: the window moves in 16 ms steps along an easing curve on a thread of its
// own. A newer flight, a hide, a pick-up or the start of a drag increments `flight_counter` and so
// cuts an older flight at its next step.
#include <cstdint>
#include <functional>
#include <memory>

#include "app/island/desktop.h"

double ease_in_out_cubic(double t);
double ease_out_back(double t);

inline constexpr uint64_t kSnapMs = 250;    // the snap after a drop

struct FlightRequest {
  std::shared_ptr<Desktop> desktop;
  std::function<double(double)> ease;
  double target_x = 0, target_y = 0;
  uint64_t duration_ms = 450;
};

// Starts a flight from the window's recorded position and waits for it: true when it reached the
// target, false when it was cut (or its thread could not start).
bool start_flight(FlightRequest request);

// desktop_mochi_fly_out: true when the pet landed on the desktop.
bool desktop_mochi_fly_out(const std::shared_ptr<Desktop>& desktop, bool anywhere);
// desktop_mochi_fly_home: true when the pet is home, false when the homeward flight was cut.
bool desktop_mochi_fly_home(const std::shared_ptr<Desktop>& desktop, bool forget);
