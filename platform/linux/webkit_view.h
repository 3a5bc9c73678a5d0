#pragma once
// Internal to the GTK window shell: the WebKit half (web context, app:// scheme, command road,
// events into pages). gtk.window_shell.cpp owns windows and the main loop.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/memory_trim.h"
#include "platform/window_shell.h"

namespace platform::webkit {

// RAII for GObject references.
template <typename T>
struct GObjectRef {
  T* ptr = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* adopted) : ptr(adopted) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  GObjectRef(GObjectRef&& o) noexcept : ptr(std::exchange(o.ptr, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& o) noexcept {
    if (this != &o) {
      reset();
      ptr = std::exchange(o.ptr, nullptr);
    }
    return *this;
  }
  ~GObjectRef() { reset(); }
  void reset() {
    if (ptr) g_object_unref(ptr);
    ptr = nullptr;
  }
  T* get() const { return ptr; }
};

inline constexpr std::string_view kOrigin = "app://local/";

// True for the only addresses a view may show.
bool is_app_uri(std::string_view uri);

// Shared by every view of the shell.
struct Engine {
  GObjectRef<WebKitWebContext> context;
  GObjectRef<WebKitSettings> settings;
  AssetServer assets;
  CommandHandler on_command;
  std::function<void(std::string_view)> log;
  WebKitWebView* first_view = nullptr;  // the others share its web process
  // Cancelled when the engine goes: a page call still running then reports back without it.
  GObjectRef<GCancellable> calls{g_cancellable_new()};

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { g_cancellable_cancel(calls.get()); }
};

// Builds the context with the scheme, its storage under data_dir, and the settings.
std::unique_ptr<Engine> make_engine(ShellOptions options);

// Per-window hooks the view reports through (page loaded, web process gone).
struct ViewHooks {
  std::string label;
  std::function<void(WindowEventKind)> report;
};

// A view bound to `hooks->label`: its own content manager with the "ipc" handler, the navigation
// policy, and the first page. hooks must outlive the view.
WebKitWebView* make_view(Engine& engine, ViewHooks* hooks, const WindowSpec& spec);

// Calls window.__nubixEvent(event, JSON.parse(payload)) in the view.
void emit_event(Engine& engine, WebKitWebView* view, std::string_view label, std::string_view event,
                const std::string& payload_json);

// The GL renderer's name ("llvmpipe (LLVM 15.0.6, 256 bits)", a GPU's name); nullopt when no GL
// context can be made. The one an earlier start recorded when there is one (this start's probe,
// started by start_gl_renderer_probe() whenever the program sees fit, then only brings the record
// up to date, without being waited for); else found once, by the probe started then (or now).
std::optional<std::string> gl_renderer();

// True when prepare_web_gl left this process without GL; the reason, for the log.
bool drawing_without_gl();
std::string without_gl_because();

// Once the first view's helper processes run (its page started loading, or its web process
// ended): what the start gave them through the environment, flite's voice first
// (prepare_web_helpers) and GTK kept from GL (prepare_web_gl, gtk_gl_entry_done), is nobody
// else's business (later children).
void web_helpers_started();
void gtk_gl_entry_done();

// The log line for pages handed back in `who` ("nubix", "the web process", "the network process").
std::string describe_released(std::string_view who, const ReleasedPages& released);

// Asks the web process that shows `view` (every view shares it) to hand back the file pages it
// touched only while starting (release_file_pages, in our extension there); done gets the line to
// log, on the main thread. Nothing is reported when the engine goes first.
void release_web_process_pages(Engine& engine, WebKitWebView* view, std::function<void(std::string)> done);

// Asks the helpers our preloaded library runs in (the network process) to hand back their start-up
// file pages, once; report gets each one's line to log, on the main thread.
void release_helper_pages(std::function<void(std::string)> report);

// Runs fn on the main loop (always queued, never inline).
void post_to_main(std::function<void()> fn);

}  // namespace platform::webkit
