#pragma once
// The pet thread (mode "poll"): the pet window lets the pointer through except over the pet's round
// body, so the thread watches the pointer for it every 16 ms while the pet is on the desktop and
// awake, or held. Hovering, it gives the window the pointer only inside the hit circle and tells the
// pet page where the pointer is ("desktop-cursor" to every window, after a move of a logical pixel
// or more); holding, it moves the window with the pointer, kept on the pointer's display, and ends
// the hold when the left button is up (read globally, so a release over another program counts).
// Otherwise it sleeps on the pet's pointer-tracking flag.
#include <functional>
#include <memory>
#include <stop_token>

#include "app/island/desktop.h"

// Runs a drop without waiting for it (the drop waits for its snap flight).
using DesktopTaskRunner = std::function<void(std::function<void()> task)>;

// One tick of the thread's work, kept apart from the sleeping so tests drive it directly.
class DesktopPetTicker {
 public:
  DesktopPetTicker(std::shared_ptr<Desktop> desktop, DesktopTaskRunner run_task);
  // Tracking (re)starts: the next hover tick reports the pointer whatever it is.
  void start_tracking();
  void tick();

 private:
  void hold_step(double px, double py, double grab_x, double grab_y, bool from_desktop);
  void hover_step(double px, double py);

  std::shared_ptr<Desktop> desktop_;
  DesktopTaskRunner run_task_;
  double last_x_ = 0, last_y_ = 0;
};

// Runs until stop is requested: waits while the pet's tracking flag is off, ticks every 16 ms while
// it is on.
void desktop_pet_thread(std::stop_token stop, DesktopPetTicker& ticker, Desktop& desktop);
