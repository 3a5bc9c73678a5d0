// The fuzz build has no windowing system: the window look-ups the dictation library links to
// find no window. Only the libFuzzer programs of a build without windows take this file.
#include "platform/top_windows.h"

namespace platform {

std::vector<TopWindow> list_top_windows() { return {}; }
std::optional<WindowHandle> foreground_window() { return std::nullopt; }
uint32_t window_process_id(WindowHandle) { return 0; }

}  // namespace platform
