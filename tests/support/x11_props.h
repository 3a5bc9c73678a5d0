// Reading a 32-bit X window property from a test's own xcb connection.
#pragma once
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace test {

// The property's 32-bit items, or nothing when it is missing or of another format.
inline std::vector<uint32_t> x11_property32(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                                            xcb_atom_t type = XCB_ATOM_ANY, uint32_t max_items = 4096) {
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, max_items), nullptr);
  std::vector<uint32_t> out;
  if (r && r->format == 32) {
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
    out.assign(v, v + xcb_get_property_value_length(r) / 4);
  }
  std::free(r);
  return out;
}

}  // namespace test
