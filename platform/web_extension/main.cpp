// Loaded by WebKit into the web views' process. It answers one message from nubix, sent once the
// start is over: hand back the file pages the process touched only while starting (its ~200
// libraries' start-up code among them), and reply with its PSS before and after.
//
// It also keeps the pages' script garbage in check. The script engine collects its young objects
// often and its old ones only when its own count of allocations says so; a page that draws all the
// time (the hub's decorations) leaves garbage that only the full collection takes back, and under
// that count it came tens of minutes apart while the process grew by a few MB a minute. So the
// extension runs a full collection once the start is over (the pages' start leaves 7-10 MB of it,
// and the process went on growing from there), and then every 30 s it reads the process's
// anonymous memory and runs another once that has grown 4 MB past what the last one left (a full
// collection of the four pages takes 10-40 ms). At the next look (for the start's collection,
// one a few seconds after it) it has the C heap hand back what the collected objects freed there
// and tells a view what is left (nubix logs it).
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <JavaScriptCore/JavaScript.h>

#include <cstdlib>
#include <set>
#include <string_view>

#include "platform/memory_trim.h"

namespace {

constexpr guint kGarbageCheckSeconds = 30;
constexpr guint kFirstLookSeconds = 5;
constexpr std::size_t kGarbageGrowthMb = 4;

// A whole number from the environment (the tests' shorter pace), or the default.
std::size_t setting(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return (*end == '\0' && value > 0) ? static_cast<std::size_t>(value) : fallback;
}

// The engine's full collection. WebKit exports it for its own tools and keeps it out of the public
// headers, so it is looked up: a WebKit without it only loses this watch.
using FullCollection = void (*)(JSContextRef);

struct GarbageWatch {
  FullCollection collect = nullptr;
  std::size_t growth = kGarbageGrowthMb << 20;
  std::size_t floor = 0;      // anonymous memory after the last collection (or at the first look)
  std::size_t collected = 0;  // the memory a collection started from, until its report goes out
  std::set<WebKitWebPage*> pages;
};

GarbageWatch& watch() {
  static GarbageWatch w;
  return w;
}

// Runs a full collection; the memory it started from is reported at the next look.
void collect(GarbageWatch& w, WebKitWebPage* page, std::size_t now) {
  // Every page of the process runs in one script engine: one page's context reaches all of it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!context) return;
  w.collect(context);
  w.collected = now;
}

gboolean check_garbage(gpointer) {
  GarbageWatch& w = watch();
  const std::size_t now = platform::rollup_bytes("Anonymous:");
  if (now == 0 || w.pages.empty()) return G_SOURCE_CONTINUE;
  WebKitWebPage* page = *w.pages.begin();
  if (w.collected) {
    // The engine frees what it collected over the moments after the collection, so what it left is
    // read at the next look, not at once. Much of what the collected objects held was in the C
    // heap, which keeps what they freed for itself, scattered between the blocks still in use (about
    // 15 MB after the first collection), until asked to hand it back.
    platform::return_free_heap();
    const std::size_t left = platform::rollup_bytes("Anonymous:");
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(platform::kScriptGarbageCollectedMessage,
                                g_variant_new("(ttt)", guint64(w.collected), guint64(left ? left : now),
                                              guint64(left && left < now ? now - left : 0))),
        nullptr, nullptr, nullptr);
    w.collected = 0;
    w.floor = left ? left : now;
    return G_SOURCE_CONTINUE;
  }
  if (w.floor == 0 || now < w.floor) {
    w.floor = now;
    return G_SOURCE_CONTINUE;
  }
  if (now - w.floor >= w.growth) collect(w, page, now);
  return G_SOURCE_CONTINUE;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(platform::kReleaseStartPagesMessage) != webkit_user_message_get_name(message)) return FALSE;
  // The start is over: what the pages' start left behind goes now, not once the process has grown
  // by the watch's margin over it.
  GarbageWatch& w = watch();
  if (w.collect && !w.collected) {
    collect(w, page, platform::rollup_bytes("Anonymous:"));
    // The engine has freed what it collected within a few seconds (the C heap handed back as much
    // 3 s after as 30 s after): the look that hands it back comes then, not at the next round one.
    g_timeout_add_seconds(kFirstLookSeconds, [](gpointer) {
      if (watch().collected) check_garbage(nullptr);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  auto released = platform::release_file_pages();
  GVariant* reply = released ? g_variant_new("(ttts)", guint64(released->pss_before), guint64(released->pss_after),
                                             guint64(released->mappings), "")
                             : g_variant_new("(ttts)", guint64(0), guint64(0), guint64(0), released.error().c_str());
  webkit_user_message_send_reply(message, webkit_user_message_new(platform::kReleaseStartPagesMessage, reply));
  return TRUE;
}

void page_gone(gpointer, GObject* page) { watch().pages.erase(reinterpret_cast<WebKitWebPage*>(page)); }

void on_page(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  watch().pages.insert(page);
  g_object_weak_ref(G_OBJECT(page), page_gone, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page), nullptr);
  GarbageWatch& w = watch();
  w.collect = reinterpret_cast<FullCollection>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  if (!w.collect) return;
  w.growth = setting("NUBIX_WEB_GARBAGE_GROWTH_MB", kGarbageGrowthMb) << 20;
  g_timeout_add_seconds(static_cast<guint>(setting("NUBIX_WEB_GARBAGE_CHECK_S", kGarbageCheckSeconds)), check_garbage,
                        nullptr);
}
