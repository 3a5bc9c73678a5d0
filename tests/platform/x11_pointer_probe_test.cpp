// The pointer probe on the test's own X display: a device's input is heard without a query, a
// pointer nobody touches is not reported again.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/pointer_probe.h"

namespace {

using namespace std::chrono_literals;

// Another client of the display, acting as the mouse (XTest: a device's input, as a real one makes).
class Mouse {
 public:
  Mouse() : display_(XOpenDisplay(nullptr)) {}
  ~Mouse() {
    if (display_) XCloseDisplay(display_);
  }
  Mouse(const Mouse&) = delete;
  Mouse& operator=(const Mouse&) = delete;
  bool ok() const { return display_ != nullptr; }
  // Each returns once the server has done it.
  void move(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  // A program putting the pointer elsewhere: no device took part.
  void warp(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }
  // Takes the pointer for itself, as a window does while a button is held on it.
  bool grab() {
    const bool grabbed = XGrabPointer(display_, DefaultRootWindow(display_), False, ButtonPressMask | PointerMotionMask,
                                      GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
    XSync(display_, False);
    return grabbed;
  }

 private:
  Display* display_;
};

TEST(PointerProbe, HearsEachDeviceInputAndNothingWhileThePointerIsStill) {
  Mouse mouse;
  ASSERT_TRUE(mouse.ok());
  mouse.move(200, 150);
  auto probe = platform::open_pointer_probe();
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->input_since_read()) << "nothing read yet";
  auto at = probe->read();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 200);
  EXPECT_EQ(at->y, 150);
  // Whatever the server had made before the query is in its answer.
  EXPECT_FALSE(probe->input_since_read());
  EXPECT_FALSE(probe->wait_for_input(50ms));

  struct Step {
    const char* what;
    int x, y;
    int button;  // -1: none, else 0 or 1 for let go / held
    bool grabbed;
  };
  for (const Step step : {Step{"a move", 321, 234, -1, false}, Step{"a move to where it is", 321, 234, -1, false},
                          Step{"a press", 321, 234, 1, false}, Step{"a move with the button held", 400, 300, -1, false},
                          Step{"the release", 400, 300, 0, false},
                          Step{"a move while another client holds the pointer", 420, 310, -1, true}}) {
    if (step.grabbed) {
      ASSERT_TRUE(mouse.grab());
    }
    if (step.button >= 0)
      mouse.button(step.button == 1);
    else
      mouse.move(step.x, step.y);
    EXPECT_TRUE(probe->wait_for_input(30s)) << step.what << " was not heard";
    at = probe->read();
    ASSERT_TRUE(at) << step.what;
    EXPECT_EQ(at->x, step.x) << step.what;
    EXPECT_EQ(at->y, step.y) << step.what;
    if (step.button >= 0) {
      EXPECT_EQ(at->left_down, step.button == 1) << step.what;
    }
    EXPECT_FALSE(probe->input_since_read()) << "after " << step.what;
  }

  // A warp is no input; a read sees where it put the pointer.
  mouse.warp(50, 60);
  at = probe->read();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 50);
  EXPECT_EQ(at->y, 60);
}

}  // namespace
