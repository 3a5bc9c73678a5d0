// Finds a control of the running program's pages in the accessibility tree the pages expose (what
// a screen reader reads), by what a user reads beside or on it:
//   switch "<row title>"   the switch of the row with that title: "X Y WIDTH HEIGHT on|off"
//   button "<label>"       the first button shown whose name starts with the label: "X Y WIDTH HEIGHT"
// Places are on the screen. Exits 1 when there is no such control. A program of its own so that
// each look-up meets the accessibility bus of the session it runs in.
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

std::string name_of(AtspiAccessible* a) {
  gchar* name = atspi_accessible_get_name(a, nullptr);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// Walks in reading order. A switch: once the row's title has been read, the first switch beside it
// (on the same line) is the row's. A button: the first one shown (windows out of sight stand far
// off the screen) whose name starts with the label.
struct Search {
  bool buttons = false;
  std::string text;
  std::optional<Box> title_box;
  bool found = false;

  void visit(AtspiAccessible* a, int depth) {
    if (found || depth > 60) return;
    if (buttons) {
      if (atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_PUSH_BUTTON && name_of(a).starts_with(text)) {
        if (const auto box = extents(a); box && box->x > -10000 && box->y > -10000 && box->width > 0) {
          std::printf("%d %d %d %d\n", box->x, box->y, box->width, box->height);
          found = true;
          return;
        }
      }
    } else if (title_box && is_switch(a)) {
      if (const auto box = extents(a); box && box->y < title_box->y + title_box->height &&
                                        title_box->y < box->y + box->height) {
        std::printf("%d %d %d %d %s\n", box->x, box->y, box->width, box->height, is_on(a) ? "on" : "off");
        found = true;
        return;
      }
    }
    if (!buttons && text_of(a) == text) title_box = extents(a);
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
  const std::string kind = argc == 3 ? argv[1] : "";
  if (kind != "switch" && kind != "button") {
    std::fprintf(stderr, "usage: %s switch \"<row title>\" | button \"<label>\"\n", argv[0]);
    return 2;
  }
  if (atspi_init() < 0) {
    std::fprintf(stderr, "no accessibility bus\n");
    return 1;
  }
  Search search{kind == "button", argv[2]};
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps && !search.found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (name_of(app) == "nubix") search.visit(app, 0);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return search.found ? 0 : 1;
}
