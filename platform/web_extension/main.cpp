// Loaded by WebKit into the web views' process. It answers one message from nubix, sent once the
// start is over: hand back the file pages the process touched only while starting (its ~200
// libraries' start-up code among them), and reply with its PSS before and after.
#include <webkit2/webkit-web-extension.h>

#include <string_view>

#include "platform/memory_trim.h"

namespace {

gboolean on_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (std::string_view(platform::kReleaseStartPagesMessage) != webkit_user_message_get_name(message)) return FALSE;
  auto released = platform::release_file_pages();
  GVariant* reply = released ? g_variant_new("(ttts)", guint64(released->pss_before), guint64(released->pss_after),
                                             guint64(released->mappings), "")
                             : g_variant_new("(ttts)", guint64(0), guint64(0), guint64(0), released.error().c_str());
  webkit_user_message_send_reply(message, webkit_user_message_new(platform::kReleaseStartPagesMessage, reply));
  return TRUE;
}

void on_page(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page), nullptr);
}
