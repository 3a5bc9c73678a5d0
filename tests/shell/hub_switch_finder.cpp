// Finds a switch of the running program's pages by the title of its row, in the accessibility tree
// the pages expose (what a screen reader reads): prints "X Y WIDTH HEIGHT on|off", the switch's
// place on the screen and its state, or exits 1 when no row has that title. A program of its own
// so that each look-up meets the accessibility bus of the session it runs in.
// Usage: hub_switch_finder "<row title>"
#include <atspi/atspi.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Box> extents(AtspiAccessible* a) {
  AtspiComponent* component = atspi_accessible_get_component_iface(a);
  if (!component) return std::nullopt;
  std::optional<Box> out;
  if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
    out = Box{r->x, r->y, r->width, r->height};
    g_free(r);
  }
  g_object_unref(component);
  return out;
}

std::string text_of(AtspiAccessible* a) {
  AtspiText* text = atspi_accessible_get_text_iface(a);
  if (!text) return "";
  std::string out;
  if (gchar* t = atspi_text_get_text(text, 0, 200, nullptr)) {
    out = t;
    g_free(t);
  }
  g_object_unref(text);
  const auto first = out.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \t\n") - first + 1);
}

bool is_switch(AtspiAccessible* a) {
  const AtspiRole role = atspi_accessible_get_role(a, nullptr);
  return role == ATSPI_ROLE_TOGGLE_BUTTON;
}

bool is_on(AtspiAccessible* a) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  const bool on = atspi_state_set_contains(states, ATSPI_STATE_CHECKED) ||
                  atspi_state_set_contains(states, ATSPI_STATE_PRESSED);
  g_object_unref(states);
  return on;
}

// Walks in reading order: once the row's title has been read, the first switch beside it (on the
// same line) is the row's.
struct Search {
  std::string title;
  std::optional<Box> title_box;
  bool found = false;

  void visit(AtspiAccessible* a, int depth) {
    if (found || depth > 60) return;
    if (title_box && is_switch(a)) {
      if (const auto box = extents(a); box && box->y < title_box->y + title_box->height &&
                                        title_box->y < box->y + box->height) {
        std::printf("%d %d %d %d %s\n", box->x, box->y, box->width, box->height, is_on(a) ? "on" : "off");
        found = true;
        return;
      }
    }
    if (text_of(a) == title) title_box = extents(a);
    const int children = atspi_accessible_get_child_count(a, nullptr);
    for (int i = 0; i < children && !found; ++i) {
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr)) {
        visit(child, depth + 1);
        g_object_unref(child);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s \"<row title>\"\n", argv[0]);
    return 2;
  }
  if (atspi_init() < 0) {
    std::fprintf(stderr, "no accessibility bus\n");
    return 1;
  }
  Search search{argv[1]};
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps && !search.found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    gchar* name = atspi_accessible_get_name(app, nullptr);
    if (name && std::string(name) == "nubix") search.visit(app, 0);
    g_free(name);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return search.found ? 0 : 1;
}
