// The display-free half of the window listing: which windows count and how titles are cut.
#include "platform/top_windows.h"
#include "platform/utf8.h"

namespace platform {

std::vector<TopWindow> select_top_windows(const std::vector<WindowFacts>& facts) {
  std::vector<TopWindow> out;
  for (const WindowFacts& f : facts) {
    if (!f.visible || f.has_owner) continue;
    std::string title = cut_utf16_units(utf8_lossy(f.title), kTitleUnits);
    if (title.empty()) continue;
    out.push_back({f.handle, f.pid, std::move(title)});
  }
  return out;
}

}  // namespace platform
