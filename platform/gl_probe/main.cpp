// nubix-gl-probe: prints the name of the GL renderer the web views would draw with ("llvmpipe
// (LLVM 15.0.6, 256 bits)", a GPU's name) and ends with 0, or prints nothing and ends with 1 when
// no GL context can be made. nubix runs it as a process of its own so that its own process never
// loads a GL driver just to learn the name (with Mesa's software renderer that is libLLVM, ~25 MB).
//
// WebKit renders on the GPU's own device, not through the X server, so the probe asks EGL for its
// devices (no display connection needed) and reads GL_RENDERER from an OpenGL ES context made
// current without a surface: the first device with a hardware renderer, else Mesa's software one.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/web_acceleration.h"

namespace {

using GetString = const GLubyte* (*)(GLenum);

template <typename F>
F egl_function(const char* name) {
  return reinterpret_cast<F>(eglGetProcAddress(name));
}

std::optional<std::string> read_renderer(EGLDisplay display) {
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return std::nullopt;
  // A device display has no surfaces and often no configs; a context needs neither to be current
  // (EGL_KHR_no_config_context, EGL_KHR_surfaceless_context).
  EGLConfig config = EGL_NO_CONFIG_KHR;
  EGLint found = 0;
  const EGLint config_wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  if (!eglChooseConfig(display, config_wanted, &config, 1, &found) || found < 1) config = EGL_NO_CONFIG_KHR;
  const EGLint context_wanted[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_wanted);
  if (context == EGL_NO_CONTEXT) return std::nullopt;
  std::optional<std::string> renderer;
  if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    // Looked up rather than linked: the program needs no GLES library of its own for one call.
    if (auto get_string = egl_function<GetString>("glGetString"))
      if (const GLubyte* text = get_string(GL_RENDERER)) renderer = reinterpret_cast<const char*>(text);
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  eglDestroyContext(display, context);
  return renderer;
}

std::optional<std::string> probe() {
  auto query_devices = egl_function<PFNEGLQUERYDEVICESEXTPROC>("eglQueryDevicesEXT");
  auto platform_display = egl_function<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
  if (!query_devices || !platform_display) return std::nullopt;
  EGLint count = 0;
  if (!query_devices(0, nullptr, &count) || count <= 0) return std::nullopt;
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
  if (!query_devices(count, devices.data(), &count)) return std::nullopt;
  std::optional<std::string> software;
  for (EGLint i = 0; i < count; ++i) {
    EGLDisplay display = platform_display(EGL_PLATFORM_DEVICE_EXT, devices[static_cast<size_t>(i)], nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) continue;
    auto renderer = read_renderer(display);
    eglTerminate(display);
    if (!renderer) continue;
    if (platform::acceleration_for_renderer(renderer) == platform::WebAcceleration::on_demand) return renderer;
    software = std::move(renderer);
  }
  return software;
}

}  // namespace

int main() {
  const auto renderer = probe();
  // One line; a name with a line break in it would be cut there by the reader, so it goes as one.
  if (!renderer || renderer->empty()) return 1;
  std::string line = *renderer;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
