// The WebKit half of the window shell: one web context, the app:// scheme serving the embedded
// pages, the "ipc" command road with promise replies, events into pages, and the navigation
// policy that keeps every view on app://local/.
#include <libsoup/soup.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/linux/webkit_view.h"
#include "platform/env.h"
#include "platform/web_acceleration.h"

namespace platform::webkit {

namespace {

// The log callback is optional; calling an empty std::function would throw.
void log_to(const Engine& engine, const std::string& text) {
  if (engine.log) engine.log(text);
}

// Runs a job queued by post_to_main. Removing the source afterwards makes the job one-shot and has
// GLib call free_posted, so the function and all it captured are destroyed on the main loop too.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// ---- app:// scheme -------------------------------------------------------------------------

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* engine = static_cast<Engine*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> asset;
  // Both an address outside the application's origin and an engine without an asset source leave
  // the asset empty, which ends as a 404 with an empty text/plain body.
  if (uri && is_app_uri(uri) && path && engine->assets) asset = engine->assets(path);

  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  int status = 200;
  std::string body;
  std::string type = "text/plain";
  if (asset) {
    body = std::move(asset->bytes);
    type = asset->content_type;
    for (const auto& [k, v] : asset->headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  } else {
    status = 404;
  }
  // g_bytes_new copies the body, and the stream takes its own reference to the copy. WebKit can
  // therefore go on reading after this function has returned and body is gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- commands ------------------------------------------------------------------------------

// One page call waiting for its answer. Answered exactly once, on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Set by whichever comes first, a call of the ReplyFn or the end of its last copy. Atomic
  // because either can happen on a worker thread, while the reply itself is given on the main
  // loop.
  std::atomic<bool> answered{false};

  // Takes its own references, since the handler may answer long after on_ipc has returned. The
  // destructor drops them, so the last owner has to let go on the main thread; make_reply_fn
  // arranges that.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  // Every answer is wrapped ({"v": value} or {"b": base64}) so the bridge can tell them apart.
  void give(const std::string& wrapped) {
    // Text that is not JSON raises an exception in the page's context. It is cleared below so that
    // it does not linger there, and the page's call fails with "invalid reply" instead of hanging.
    GObjectRef<JSCValue> v(jsc_value_new_from_json(context, wrapped.c_str()));
    if (!v.get() || jsc_context_get_exception(context) || !jsc_value_is_object(v.get())) {
      jsc_context_clear_exception(context);
      webkit_script_message_reply_return_error_message(reply, "invalid reply");
      return;
    }
    webkit_script_message_reply_return_value(reply, v.get());
  }

  // Three bytes become four characters, with a remainder of one or two bytes padded by "=". For
  // "Hi" (48 69), n is 0x486900, whose six-bit groups 18, 6 and 36 give "SGk=". The loop tests i +
  // 2 < size rather than i < size - 2, which would wrap around for short input.
  static std::string base64(std::string_view in) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
      out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
    }
    if (i + 1 == in.size()) {
      uint32_t n = uint8_t(in[i]) << 16;
      out += {k[n >> 18], k[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
      uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
      out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
    }
    return out;
  }

  // Has to run on the main thread; make_reply_fn calls it only from posted jobs. An error goes
  // back unwrapped and rejects the page's promise with data as its message.
  void answer(CommandReply r) {
    switch (r.kind) {
      case CommandReply::Kind::error:
        webkit_script_message_reply_return_error_message(reply, r.data.c_str());
        return;
      case CommandReply::Kind::binary:
        // A reply crosses to the web process as JSON, so bytes travel as Base64 and the page's
        // bridge turns them back into an ArrayBuffer.
        return give(R"({"b":")" + base64(r.data) + R"("})");
      case CommandReply::Kind::value:
        // The data is spliced in as it stands, so it has to be JSON text already: 1 gives {"v":1},
        // while empty data gives {"v":}, which give() turns into an error.
        return give(R"({"v":)" + r.data + "}");
    }
  }
};

// Makes the ReplyFn for one call: posts the answer to the main loop; when the last copy goes
// away unanswered, the page gets "no reply" instead of waiting forever.
ReplyFn make_reply_fn(std::shared_ptr<PendingReply> pending) {
  struct Guard {
    explicit Guard(std::shared_ptr<PendingReply> p) : pending(std::move(p)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    std::shared_ptr<PendingReply> pending;
    ~Guard() {
      // WebKit's reply and context are main-thread objects: the last reference to them goes there
      // too, also when a worker drops its copy after the answer already ran.
      if (pending->answered.exchange(true)) {
        post_to_main([p = std::move(pending)] {});
        return;
      }
      post_to_main([p = std::move(pending)] { p->answer(CommandReply::error("no reply")); });
    }
  };
  // A ReplyFn can be copied, and its copies share this one Guard, so "no reply" is considered only
  // once the last of them is gone. A copied Guard would run that check once per copy.
  auto guard = std::make_shared<Guard>(std::move(pending));
  return [guard](CommandReply reply) {
    // The first answer wins and later calls do nothing. The flag is set before the job is queued,
    // so a Guard that ends while the answer still waits in the queue does not send "no reply" as
    // well. The job holds its own reference to the pending reply and does not need the Guard.
    if (guard->pending->answered.exchange(true)) return;
    post_to_main([p = guard->pending, r = std::move(reply)]() mutable { p->answer(std::move(r)); });
  };
}

// What the signal handlers of one view work with. The view owns it as object data (see make_view),
// but engine and hooks are plain pointers and must outlive the view's signals.
struct IpcBinding {
  Engine* engine;
  ViewHooks* hooks;
  WebKitWebView* view;
};

gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer user_data) {
  auto* b = static_cast<IpcBinding*>(user_data);
  // The navigation policy keeps foreign pages out; this is the second lock on the same door.
  const char* uri = webkit_web_view_get_uri(b->view);
  if (!uri || !is_app_uri(uri)) {
    webkit_script_message_reply_return_error_message(reply, "refused: not an application page");
    return TRUE;
  }
  CommandCall call;
  // The label comes from the view's own hooks and not from the message, so a page cannot speak for
  // another window.
  call.label = b->hooks->label;
  // A message that is no object, or whose cmd is no string, leaves the command empty and is turned
  // down below.
  if (jsc_value_is_object(value)) {
    GObjectRef<JSCValue> cmd(jsc_value_object_get_property(value, "cmd"));
    GObjectRef<JSCValue> args(jsc_value_object_get_property(value, "args"));
    if (cmd.get() && jsc_value_is_string(cmd.get())) {
      char* s = jsc_value_to_string(cmd.get());
      call.command = s;
      g_free(s);
    }
    // Missing args and args that have no JSON form (a function, for example) both become "null",
    // so the command handler gets JSON text in every case.
    if (args.get() && !jsc_value_is_undefined(args.get())) {
      char* json = jsc_value_to_json(args.get(), 0);
      call.args_json = json ? json : "null";
      g_free(json);
    } else {
      call.args_json = "null";
    }
  }
  if (call.command.empty()) {
    webkit_script_message_reply_return_error_message(reply, "invalid message: expected {cmd, args}");
    return TRUE;
  }
  if (!b->engine->on_command) {
    webkit_script_message_reply_return_error_message(reply, "no command handler");
    return TRUE;
  }
  // From here the reply belongs to the handler, which may answer at once, later or from another
  // thread. If it just drops the ReplyFn, the Guard answers for it. TRUE tells WebKit that the
  // reply is being taken care of.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  b->engine->on_command(std::move(call), make_reply_fn(std::move(pending)));
  return TRUE;
}

// ---- navigation ----------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* b = static_cast<IpcBinding*>(data);
  // This test has to come before the cast further down: a response decision is not a navigation
  // decision and carries no navigation action. FALSE leaves the decision to WebKit, while TRUE
  // says it was made here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // default handling
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    log_to(*b->engine, "webview " + b->hooks->label + ": new window refused");
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  auto* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // A missing address is refused like a foreign one and is logged as empty text.
  if (uri && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
    log_to(*b->engine, "webview " + b->hooks->label + ": navigation refused: " + (uri ? uri : ""));
  }
  return TRUE;
}

// Returning no widget makes window.open fail in the page, a second stop beside the new-window
// refusal in on_decide_policy.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // The first load event is taken as the sign that WebKit's helpers are running and have copied
  // the environment, so the entries meant for them can be emptied. Later events repeat the call
  // without effect, as it stores the same zero bytes again.
  web_helpers_started();
  auto* b = static_cast<IpcBinding*>(data);
  if (event == WEBKIT_LOAD_FINISHED && b->hooks->report) b->hooks->report(WindowEventKind::page_loaded);
}

void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // Also called here, because a web process can end before any load event has arrived.
  web_helpers_started();
  auto* b = static_cast<IpcBinding*>(data);
  if (b->hooks->report) b->hooks->report(WindowEventKind::web_process_gone);
}

// Goes through the whole list, since features are looked up by identifier. An identifier this
// WebKit does not have changes nothing and is not reported. The features belong to the list, so
// the list is released only after the loop.
void disable_feature(WebKitSettings* settings, const char* identifier) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (std::strcmp(webkit_feature_get_identifier(f), identifier) == 0) webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(all);
}

// The environment's choice when it makes one, else the GL renderer's.
WebKitHardwareAccelerationPolicy acceleration_policy(const Engine& engine) {
  // The result nests an optional in an expected: an error is a value that was not understood, an
  // empty optional means no override, and a value is the forced choice. An error is logged and
  // then treated like no override.
  auto forced = acceleration_override(env_var(kWebAccelerationVariable));
  if (!forced) log_to(engine, "web views: " + forced.error() + "; the GL renderer decides");
  WebAcceleration chosen;
  if (forced && *forced) {
    chosen = **forced;
    log_to(engine, "web views: hardware acceleration " + std::string(to_string(chosen)) + " (" +
                       kWebAccelerationVariable + ")");
  } else {
    // This can block: with no record and no earlier answer, gl_renderer starts the probe and waits
    // for it up to kProbeLimit. No renderer at all is logged as "none" and leads to the policy
    // without acceleration.
    const auto renderer = gl_renderer();
    chosen = acceleration_for_renderer(renderer);
    log_to(engine, "web views: hardware acceleration " + std::string(to_string(chosen)) + " (GL renderer: " +
                       renderer.value_or("none") + ")");
  }
  if (drawing_without_gl()) log_to(engine, "web views: no GL in this process (" + without_gl_because() + ")");
  return chosen == WebAcceleration::never ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                          : WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
}

// The folder WebKit loads our web-process extension from: beside the program, or where the build
// put it (test programs live elsewhere in the build tree).
std::string extensions_folder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "web-extensions";
    // Tests the library itself and not just the folder, so a web-extensions folder that lacks it
    // does not hide the one in the build tree.
    if (::access((beside / "nubix-web-extension.so").c_str(), R_OK) == 0) return beside.string();
  }
  return NUBIX_WEB_EXTENSIONS_BUILT;
}

// Counts 1024 * 1024 bytes to the megabyte: 1572864 gives "1.5 MB".
std::string megabytes(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// Our web-process extension's report of a full collection of the pages' script garbage.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  // FALSE passes messages with other names on to WebKit's default handling. One with this name is
  // consumed even when its parameters have another shape, in which case nothing is logged.
  if (std::string_view(kScriptGarbageCollectedMessage) != webkit_user_message_get_name(message)) return FALSE;
  auto* b = static_cast<IpcBinding*>(data);
  GVariant* params = webkit_user_message_get_parameters(message);
  // The type is checked first because g_variant_get requires a value that matches its format
  // string.
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ttt)"))) {
    guint64 before = 0, after = 0, handed_back = 0;
    g_variant_get(params, "(ttt)", &before, &after, &handed_back);
    log_to(*b->engine, "memory: script garbage collected in the web process: anonymous memory " + megabytes(before) +
                           " to " + megabytes(after) + " (the C heap handed back " + megabytes(handed_back) + ")");
  }
  return TRUE;
}

}  // namespace

bool is_app_uri(std::string_view uri) { return uri.starts_with(kOrigin); }

// Can be called from any thread, and even on the main thread fn runs later from the main loop, not
// inside this call. Default priority, in place of the lower one usual for idle sources, keeps
// answers and events from waiting behind redraws.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

std::unique_ptr<Engine> make_engine(ShellOptions options) {
  auto engine = std::make_unique<Engine>();
  engine->assets = std::move(options.assets);
  engine->on_command = std::move(options.on_command);
  // The callbacks have to be in place before the settings are made below, since
  // acceleration_policy already logs through the engine.
  engine->log = std::move(options.log);

  const auto data = (options.data_dir / "webkit" / "data").string();
  const auto cache = (options.data_dir / "webkit" / "cache").string();
  GObjectRef<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr)));
  engine->context = GObjectRef<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(manager.get()));
  WebKitWebContext* ctx = engine->context.get();
  webkit_web_context_set_web_extensions_directory(ctx, extensions_folder().c_str());
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);  // everything is local
  // The context keeps this bare engine pointer for serve, with no destroy function, so the engine
  // has to live as long as pages can ask for assets. It is allocated on the heap, so handing on
  // the unique_ptr does not move it.
  webkit_web_context_register_uri_scheme(ctx, "app", serve, engine.get(), nullptr);
  auto* security = webkit_web_context_get_security_manager(ctx);
  // Marked secure, the app scheme counts as a trustworthy origin, so pages get the features
  // browsers keep for secure contexts. Marked CORS-enabled, it can be the target of cross-origin
  // requests such as fetch.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  engine->settings = GObjectRef<WebKitSettings>(webkit_settings_new());
  WebKitSettings* s = engine->settings.get();
  webkit_settings_set_enable_javascript(s, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  // Goes together with the autoplay policy in make_view, so that pages can start sound without a
  // click.
  webkit_settings_set_media_playback_requires_user_gesture(s, FALSE);
  webkit_settings_set_hardware_acceleration_policy(s, acceleration_policy(*engine));
  // Hidden pill, pet and collapsed island pages must keep full-rate timers.
  disable_feature(s, "HiddenPageDOMTimerThrottling");
  return engine;
}

// Shared with release_helper_pages, so the lines for the web process and the network process read
// alike.
std::string describe_released(std::string_view who, const ReleasedPages& released) {
  return "memory: start-up pages handed back in " + std::string(who) + ": PSS " + megabytes(released.pss_before) +
         " to " + megabytes(released.pss_after) + " (" + std::to_string(released.mappings) + " file mappings)";
}

// Asks the extension in the web process to hand back its start-up pages. done gets one line of
// text, for success or failure, but is not called when engine.calls is cancelled, as its receiver
// may be gone by then.
void release_web_process_pages(Engine& engine, WebKitWebView* view, std::function<void(std::string)> done) {
  auto* ctx = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(kReleaseStartPagesMessage, nullptr), engine.calls.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership back from the raw pointer, so each return below frees the function,
        // including the cancelled one.
        std::unique_ptr<std::function<void(std::string)>> report(static_cast<std::function<void(std::string)>*>(data));
        auto kept = [&](std::string_view why) {
          (*report)("memory: the web process kept its start-up pages: " + std::string(why));
        };
        GError* error = nullptr;
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!reply) {
          const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          if (!gone) kept(error->message);
          g_error_free(error);
          return;
        }
        GVariant* params = webkit_user_message_get_parameters(reply);
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ttts)"))) {
          guint64 before = 0, after = 0, mappings = 0;
          const char* failure = "";
          // "&s" lends the string out of the message instead of copying it, so failure may be used
          // only until the reply is released at the end. An empty string means success.
          g_variant_get(params, "(ttt&s)", &before, &after, &mappings, &failure);
          if (*failure) {
            kept(failure);
          } else {
            (*report)(describe_released("the web process", ReleasedPages{before, after, mappings}));
          }
        } else {
          kept("unexpected reply");
        }
        g_object_unref(reply);
      },
      ctx);
}

WebKitWebView* make_view(Engine& engine, ViewHooks* hooks, const WindowSpec& spec) {
  GObjectRef<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  GObjectRef<WebKitWebsitePolicies> policies(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  // One web process per site: every view after the first shares the first one's process.
  // (A related view takes its context from the first one and must not be given it again.)
  auto* view = engine.first_view
                   ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", engine.first_view,
                                                  "user-content-manager", ucm.get(), "settings", engine.settings.get(),
                                                  "website-policies", policies.get(), nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine.context.get(),
                                                  "user-content-manager", ucm.get(), "settings", engine.settings.get(),
                                                  "website-policies", policies.get(), nullptr));
  // Later views are tied to this one through "related-view", so it must still exist when they are
  // made.
  if (!engine.first_view) engine.first_view = view;

  // Freed together with the view through its object data. The handlers are connected before the
  // page is loaded below, so neither an early command nor the first load event is missed.
  auto* binding = new IpcBinding{&engine, hooks, view};
  g_object_set_data_full(G_OBJECT(view), "nubix-ipc", binding, [](gpointer p) { delete static_cast<IpcBinding*>(p); });
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "ipc", nullptr);
  // The part after "::" has to be the name registered on the line above, or commands from the page
  // would not reach on_ipc.
  g_signal_connect(ucm.get(), "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), binding);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), binding);
  g_signal_connect(view, "create", G_CALLBACK(on_create), binding);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), binding);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_gone), binding);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), binding);

  // Transparent wins over a background colour; with neither, WebKit's default stays.
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (spec.background) {
    const unsigned rgb = *spec.background;
    // The colour is packed as 0xRRGGBB and GdkRGBA wants fractions: 0x336699 gives 51, 102 and 153
    // out of 255, which is 0.2, 0.4 and 0.6, fully opaque.
    GdkRGBA colour{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1};
    webkit_web_view_set_background_color(view, &colour);
  }
  // Leading slashes are dropped because the page is appended straight to kOrigin, so "/a.html" and
  // "a.html" open the same address.
  std::string page = spec.page;
  while (page.starts_with('/')) page.erase(0, 1);
  webkit_web_view_load_uri(view, (std::string(kOrigin) + page).c_str());
  return view;
}

void emit_event(Engine& engine, WebKitWebView* view, std::string_view label, std::string_view event,
                const std::string& payload_json) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(std::string(event).c_str()));
  // The payload travels as a string argument and is parsed in the page, so its quotes or line
  // breaks cannot change the script text. It must be valid JSON, or JSON.parse throws and the
  // failure is logged.
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  struct Ctx {
    Engine* engine;
    std::string what;
  };
  // The label and event name are copied because the views passed in may no longer be valid when
  // the call completes. A page that has not defined __nubixEvent yet misses the event without an
  // error.
  auto* ctx = new Ctx{&engine, "webview " + std::string(label) + ": event " + std::string(event)};
  webkit_web_view_call_async_javascript_function(
      view, "if (typeof window.__nubixEvent === 'function') window.__nubixEvent(name, JSON.parse(payload));", -1,
      g_variant_builder_end(&args), nullptr, nullptr, engine.calls.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Frees the context on every path. Its engine pointer is followed only for errors other
        // than cancellation.
        std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) g_object_unref(v);
        if (!error) return;
        // Cancelled: the engine (and its log) is gone.
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
          log_to(*c->engine, c->what + " failed: " + error->message);
        g_error_free(error);
      },
      ctx);
}

}  // namespace platform::webkit
