// The GL renderer the web views would draw with. WebKit renders on the GPU's own device, not
// through the X server, so the probe asks EGL for its devices (no display connection needed, so it
// can run on a thread of its own while GTK starts) and reads GL_RENDERER from an OpenGL ES context
// made current without a surface on the first device: a GPU when there is one, else Mesa's
// software device.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <future>
#include <mutex>
#include <vector>

#include "platform/linux/webkit_view.h"
#include "platform/web_acceleration.h"

namespace platform::webkit {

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
    if (acceleration_for_renderer(renderer) == WebAcceleration::on_demand) {
      eglReleaseThread();
      return renderer;
    }
    software = std::move(renderer);
  }
  eglReleaseThread();
  return software;
}

struct Probe {
  std::once_flag started;
  std::shared_future<std::optional<std::string>> result;
};
Probe& the_probe() {
  static Probe p;
  return p;
}
}  // namespace

}  // namespace platform::webkit

namespace platform {

void start_gl_renderer_probe() {
  webkit::Probe& p = webkit::the_probe();
  std::call_once(p.started, [&p] {
    try {
      p.result = std::async(std::launch::async, webkit::probe).share();
    } catch (const std::system_error&) {
      p.result = std::async(std::launch::deferred, webkit::probe).share();  // no thread: probe when asked
    }
  });
}

}  // namespace platform

namespace platform::webkit {

std::optional<std::string> gl_renderer() {
  start_gl_renderer_probe();
  return the_probe().result.get();
}

}  // namespace platform::webkit
