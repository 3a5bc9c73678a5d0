#pragma once
// Opening XCB connections from any thread.
#include <xcb/xcb.h>

#include <mutex>

namespace platform {

// xcb_connect reads the X authority file through libXau, whose file name lives in a static buffer:
// two threads connecting at once race on it, so connections are opened one at a time.
inline xcb_connection_t* connect_one_at_a_time(int* screen) {
  static std::mutex connecting;
  std::lock_guard lock(connecting);
  return xcb_connect(nullptr, screen);
}

}  // namespace platform
