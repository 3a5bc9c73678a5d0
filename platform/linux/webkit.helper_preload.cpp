// LD_PRELOAD for WebKit's helper processes (platform/web_helpers.h). They take this process's
// environment when WebKit starts them, which is while the first view is made; the entry is a
// buffer of our own, put in before the program has threads and emptied in place once the helpers
// run: no entry moves and nothing is freed under a thread reading the environment, and an empty
// LD_PRELOAD preloads nothing.
#include <link.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/linux/webkit_view.h"
#include "platform/web_helpers.h"

namespace platform {

namespace {

constexpr std::string_view kVoice = "/libflite_cmu_time_awb.so.1";
constexpr std::string_view kName = "LD_PRELOAD=";
char preload_entry[4096] = "LD_PRELOAD=";
bool preload_set = false;

// The voice as this process loaded it (WebKit's libraries name it): the helpers, which link the
// same libraries, load that very file.
int find_voice(dl_phdr_info* info, size_t, void*) {
  const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
  if (!name.ends_with(kVoice) || kName.size() + name.size() >= sizeof preload_entry) return 0;
  std::memcpy(preload_entry + kName.size(), name.data(), name.size());
  return 1;
}

}  // namespace

void prepare_web_helpers() {
  if (preload_set || std::getenv("LD_PRELOAD")) return;
  if (dl_iterate_phdr(find_voice, nullptr) == 0) return;
  preload_set = ::putenv(preload_entry) == 0;
}

namespace webkit {

void web_helpers_started() {
  gtk_gl_entry_done();
  if (preload_set) std::atomic_ref<char>(preload_entry[kName.size()]).store('\0', std::memory_order_relaxed);
}

}  // namespace webkit

}  // namespace platform
