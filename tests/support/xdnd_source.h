// A drag and drop of files onto a window, made the way a file manager makes it under X (the XDND
// protocol): a window of this test owns XdndSelection, enters the target, moves over it until the
// target accepts, drops, hands over the files as text/uri-list when the target asks for them, and
// waits for the target to say it has finished. xdotool has no drag and drop.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace test {

// The top-level window at (x, y) on the screen, as the pointer would find it (stacking and input
// shapes count); None when only the root is there.
inline Window x11_window_at(Display* d, int x, int y) {
  Window child = None;
  int cx = 0, cy = 0;
  XTranslateCoordinates(d, DefaultRootWindow(d), DefaultRootWindow(d), x, y, &cx, &cy, &child);
  return child;
}

// Drops the files of `uri_list` (text/uri-list: one file:// URI a line, each ending in CRLF) on
// the window that takes drops at (x, y) on the screen. "" once the target has finished with the
// drop and accepted it; otherwise what went wrong.
inline std::string xdnd_drop(int x, int y, const std::string& uri_list,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "no display";
  struct Closer {
    Display* d;
    ~Closer() { XCloseDisplay(d); }
  } closer{d};
  const auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  const Atom aware = atom("XdndAware"), selection = atom("XdndSelection"), enter = atom("XdndEnter"),
             position = atom("XdndPosition"), status = atom("XdndStatus"), drop = atom("XdndDrop"),
             finished = atom("XdndFinished"), leave = atom("XdndLeave"), copy = atom("XdndActionCopy"),
             uris = atom("text/uri-list"), targets = atom("TARGETS");

  const Window target = x11_window_at(d, x, y);
  if (target == None) return "no window at " + std::to_string(x) + "," + std::to_string(y);
  long version = 0;
  {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, target, aware, 0, 1, False, XA_ATOM, &type, &format, &items, &left, &data) == Success &&
        data && items == 1 && format == 32)
      version = std::min(5L, static_cast<long>(*reinterpret_cast<unsigned long*>(data)));
    if (data) XFree(data);
  }
  if (version < 3) return "the window at " + std::to_string(x) + "," + std::to_string(y) + " takes no drops";

  const Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, source, PropertyChangeMask);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The next event before the deadline, or false.
  const auto next = [&](XEvent& e) {
    while (!XPending(d)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
    XNextEvent(d, &e);
    return true;
  };
  // A server time for the selection and the messages: the one of a change to our own window.
  XChangeProperty(d, source, atom("NUBIX_TEST_DRAG"), XA_STRING, 8, PropModeReplace, nullptr, 0);
  Time now = CurrentTime;
  for (XEvent e; now == CurrentTime;) {
    if (!next(e)) return "no time from the X server";
    if (e.type == PropertyNotify && e.xproperty.window == source) now = e.xproperty.time;
  }
  XSetSelectionOwner(d, selection, source, now);
  if (XGetSelectionOwner(d, selection) != source) return "XdndSelection could not be owned";

  const auto send = [&](Atom kind, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d;
    e.xclient.window = target;
    e.xclient.message_type = kind;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(source);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &e);
    XFlush(d);
  };
  // The files, to whoever asks for them while we own the selection.
  const auto answer = [&](const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    const Atom property = request.property == None ? request.target : request.property;
    reply.xselection.property = None;
    if (request.target == uris) {
      XChangeProperty(d, request.requestor, property, uris, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uri_list.data()), static_cast<int>(uri_list.size()));
      reply.xselection.property = property;
    } else if (request.target == targets) {
      const Atom offered[] = {targets, uris};
      XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
      reply.xselection.property = property;
    }
    XSendEvent(d, request.requestor, False, NoEventMask, &reply);
    XFlush(d);
  };

  send(enter, version << 24, static_cast<long>(uris), 0, 0);
  // Moves over the target (a pixel each time, as a hand does) until it accepts, then drops.
  int step = 0;
  const auto move = [&] { send(position, 0, ((x + (step++ % 2)) << 16) | y, static_cast<long>(now), static_cast<long>(copy)); };
  move();
  bool waiting_status = true, dropped = false;
  std::string refused = "the target never answered";
  for (XEvent e;;) {
    if (!next(e)) {
      if (!dropped) send(leave, 0, 0, 0, 0);
      return (dropped ? "no XdndFinished after the drop (" : "the drop was never accepted (") + refused + ")";
    }
    if (e.type == SelectionRequest && e.xselectionrequest.selection == selection) {
      answer(e.xselectionrequest);
    } else if (e.type == ClientMessage && e.xclient.message_type == status &&
               static_cast<Window>(e.xclient.data.l[0]) == target) {
      waiting_status = false;
      if (dropped) continue;
      if (e.xclient.data.l[1] & 1) {
        send(drop, 0, static_cast<long>(now), 0, 0);
        dropped = true;
      } else {
        refused = "the target refused it so far";
      }
    } else if (e.type == ClientMessage && e.xclient.message_type == finished &&
               static_cast<Window>(e.xclient.data.l[0]) == target) {
      if (version >= 5 && !(e.xclient.data.l[1] & 1)) return "the target finished without taking the drop";
      return "";
    }
    // A refusal is asked again once the target had time to look at the files.
    if (!dropped && !waiting_status && !XPending(d)) {
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      if (::poll(&fd, 1, 100) == 0) {
        move();
        waiting_status = true;
      }
    }
  }
}

}  // namespace test
