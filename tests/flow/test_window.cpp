// flow_test_window READY_FILE [--no-pid] TITLE...: opens one mapped top-level window per TITLE ("-"
// for a window without a title), then writes their ids to READY_FILE and waits to be stopped.
// With --no-pid the windows do not say their process id, as some toolkits do.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  bool with_pid = true;
  std::string ids;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-pid") == 0) {
      with_pid = false;
      continue;
    }
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 20, 20, 160, 90, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const std::string title = std::strcmp(argv[i], "-") == 0 ? "" : argv[i];
    if (!title.empty())
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                          title.size(), title.data());
    if (with_pid) {
      const uint32_t pid = static_cast<uint32_t>(getpid());
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    xcb_map_window(c, w);
    ids += std::to_string(w) + "\n";
  }
  // A round trip: the server has made and mapped every window before anyone hears of them.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  const std::string ready = argv[1];
  if (FILE* f = std::fopen((ready + ".tmp").c_str(), "w")) {
    std::fputs(ids.c_str(), f);
    std::fclose(f);
    std::rename((ready + ".tmp").c_str(), ready.c_str());
  }
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) std::free(e);
  xcb_disconnect(c);
  return 0;
}
