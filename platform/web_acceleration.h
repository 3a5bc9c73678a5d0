#pragma once
// Whether the web views draw through the GPU. A software GL renderer (llvmpipe, softpipe, swrast)
// or no GL at all makes compositing cost more memory and processor time than it saves, so the
// views then never accelerate; a real GPU accelerates on demand. The environment variable
// NUBIX_WEBVIEW_ACCELERATION ("never" or "on-demand") forces either, for tests and odd drivers.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class WebAcceleration { never, on_demand };

inline constexpr const char* kWebAccelerationVariable = "NUBIX_WEBVIEW_ACCELERATION";

// nullopt: no GL renderer could be made current.
WebAcceleration acceleration_for_renderer(const std::optional<std::string>& gl_renderer);

// The variable's value: nullopt when unset or empty, an error naming the accepted values when it
// holds anything else.
std::expected<std::optional<WebAcceleration>, std::string> acceleration_override(
    const std::optional<std::string>& value);

std::string_view to_string(WebAcceleration acceleration);

// Starts looking for the GL renderer in a process of its own (nubix-gl-probe). Without a record
// the window shell needs the answer for its web views and starts the probe itself (prepare_web_gl
// already has, and waited for it); with one the answer only brings the record up to date, on the
// main loop, so the program calls this once its start is over: the probe (which loads the GL
// driver, tens of milliseconds of processor time) then takes no processor from the start. Calling
// it again does nothing. (Defined by the window shell's library, like prepare_web_gl.)
void start_gl_renderer_probe();

// For the program's start, before it starts threads of its own or any child process:
// `record` keeps the renderer the last start found (this start's probe writes its answer there;
// without a record, the probe runs now and is waited for). When that was a software renderer, or
// no GL at all (and the environment does not force acceleration on), this process takes no GL
// driver at all, neither for WebKit (whose part here then hands the pages over in shared memory,
// which with a software renderer costs no more than GPU buffers) nor for GTK's visuals: that saves
// the driver's memory. WebKit's helper processes, started by the shell's first view, take GTK's
// part too (the web process then loads its driver once, for WebKit's EGL display); later children
// take nothing of either.
void prepare_web_gl(const std::filesystem::path& record);

}  // namespace platform
