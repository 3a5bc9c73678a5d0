// The GL renderer the web views would draw with, found by nubix-gl-probe in a process of its own:
// loading a GL driver only to read its name would cost this process the driver's memory for its
// whole life (Mesa's software renderer brings libLLVM, ~25 MB).
//
// WebKit's part in this process also opens a GL display, to hand the pages' pixels over as GPU
// buffers. With a software renderer that gains nothing over shared memory, which WebKit falls back
// to when this process has no GL: so when the renderer is a software one (as the last start
// recorded it, or on a first start as the probe, waited for then, finds it), this process is given
// no GL driver at all. The driver libraries are found through libglvnd, which reads its list of
// drivers once, at the first EGL call: made at start with an empty list, that call leaves the
// process without GL, while the web process, started later with the environment as it was, draws
// with GL as before. GTK is kept from GL as well (below).
#include <EGL/egl.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/linux/webkit_view.h"
#include "platform/read_file.h"
#include "platform/save_file.h"
#include "platform/web_acceleration.h"

extern char** environ;

namespace platform::webkit {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A probe that has not answered by then is taken as no GL at all (a hung driver must not hold the
// windows back for long).
constexpr auto kProbeLimit = 5s;
constexpr const char* kVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";

struct Probe {
  std::once_flag started;
  std::once_flag answered;
  pid_t pid = -1;
  int out = -1;  // the probe's standard output
  std::optional<std::string> renderer;
  fs::path record;             // where the answer is kept for the next start; empty: nowhere
  std::optional<std::string> recorded;  // what the last start found
  bool without_gl = false;
  bool answered_later = false;  // the main loop takes the answer when the probe ends
  guint limit_source = 0;  // ends a probe that takes too long, when nobody waits for it
};
Probe& the_probe() {
  static Probe p;
  return p;
}

fs::path probe_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "nubix-gl-probe";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return NUBIX_GL_PROBE_BUILT;  // test programs live elsewhere in the build tree
}

void spawn_probe(Probe& p) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string program = probe_program().string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // The probe may start before the program has cleaned its own environment (a first start): it
  // never gets the variable that would turn an Electron-based child into plain Node.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("ELECTRON_RUN_AS_NODE=")) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (failed != 0) {
    ::close(pipe_fds[0]);
    return;
  }
  p.pid = pid;
  p.out = pipe_fds[0];
}

// The probe's first line when it ended well; nullopt when it failed or found no GL.
std::optional<std::string> answer_of(std::string text, int status) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (const auto end = text.find('\n'); end != std::string::npos) text.erase(end);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> read_answer(Probe& p) {
  if (p.pid <= 0) return std::nullopt;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd fd{p.out, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[512];
    const ssize_t n = ::read(p.out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(p.out);
  p.out = -1;
  if (!ended) ::kill(p.pid, SIGKILL);
  int status = 0;
  while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
  p.pid = -1;
  return ended ? answer_of(std::move(text), status) : std::nullopt;
}

std::optional<std::string> read_record(const fs::path& file) {
  // One line; a FIFO, a device or anything large in its place is no record of ours.
  auto text = read_regular_file(file, 4096);
  if (!text) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  if (line.empty()) return std::nullopt;
  return line;
}

// Written whole or not at all: a start that reads it half-written would guess wrong.
void write_record(const fs::path& file, const std::optional<std::string>& renderer) {
  std::error_code ec;
  if (!renderer) {
    fs::remove(file, ec);
    return;
  }
  fs::create_directories(file.parent_path(), ec);
  (void)replace_file(file, *renderer + '\n', kPrivateFileMode, Durability::cached);
}

// A start with a record does not wait for the probe: the record decides, and the probe's answer,
// taken on the main loop once the probe has ended (its one short line waits in the pipe), only
// keeps the record up to date for the next start. (So does a start that forces the acceleration
// and has no record yet: nothing there asks for the renderer.) A probe still running after
// kProbeLimit is ended, which counts as no GL, as when the start waits.
void on_probe_ended(GPid pid, gint status, gpointer data) {
  Probe& p = *static_cast<Probe*>(data);
  if (p.limit_source) g_source_remove(p.limit_source);
  p.limit_source = 0;
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(p.out, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(p.out);
  p.out = -1;
  p.pid = -1;
  g_spawn_close_pid(pid);
  p.renderer = answer_of(std::move(text), status);
  if (!p.record.empty() && p.renderer != p.recorded) write_record(p.record, p.renderer);
}

void read_answer_later(Probe& p) {
  ::fcntl(p.out, F_SETFL, ::fcntl(p.out, F_GETFL) | O_NONBLOCK);
  p.limit_source = g_timeout_add_seconds(
      static_cast<guint>(std::chrono::duration_cast<std::chrono::seconds>(kProbeLimit).count()),
      [](gpointer data) -> gboolean {
        Probe& p = *static_cast<Probe*>(data);
        p.limit_source = 0;
        if (p.pid > 0) ::kill(p.pid, SIGKILL);
        return G_SOURCE_REMOVE;
      },
      &p);
  g_child_watch_add(p.pid, on_probe_ended, &p);
}

// libglvnd reads its driver list at the first EGL call; with a list naming no file it finds none.
// The variable is changed and put back before the program starts threads of its own (changing it
// is not safe beside threads that read the environment; the thread JavaScriptCore's library starts
// before main belongs to its allocator) and before any child process starts, so none inherits the
// empty list.
void leave_process_without_gl() {
  const char* before = std::getenv(kVendorFiles);
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv(kVendorFiles, "/nonexistent/nubix-no-gl.json", 1);
  (void)eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (saved) ::setenv(kVendorFiles, saved->c_str(), 1);
  else ::unsetenv(kVendorFiles);
}

// GTK opening the X display looks for GL-capable visuals through GLX, which loads the same driver
// (unless an earlier GTK program on that display left its findings on the root window); GDK_GL=
// "disable" skips that. GTK reads the variable once, when it opens the display, by which time the
// program has threads: so the entry is our own buffer, and its value is cut to empty in place (no
// entry moves, nothing is freed), which any child reads as unset, once WebKit's helpers have
// started: they take it too. GTK in the web process would otherwise load the driver through GLX
// at its start, only to find it again for WebKit's own EGL display (which the page needs); with
// GDK_GL=disable it loads it once, for EGL, and the page starts sooner (WebKit's web process
// creates no GTK GL context).
char gdk_gl_entry[] = "GDK_GL=disable";
constexpr size_t kGdkGlValue = sizeof("GDK_GL=") - 1;
bool gdk_gl_entry_set = false;

void keep_gtk_from_gl() {
  if (std::getenv("GDK_GL")) return;  // the user's own choice stands
  gdk_gl_entry_set = ::putenv(gdk_gl_entry) == 0;
}

// True when this call started the probe.
bool spawn_once(Probe& p) {
  bool spawned = false;
  std::call_once(p.started, [&] {
    spawn_probe(p);
    spawned = p.pid > 0;
  });
  return spawned;
}

}  // namespace

std::optional<std::string> gl_renderer() {
  Probe& p = the_probe();
  if (p.recorded) return p.recorded;
  spawn_once(p);
  if (p.answered_later) return p.renderer;  // the main loop takes the answer (see below)
  std::call_once(p.answered, [&p] {
    p.renderer = read_answer(p);
    if (!p.record.empty() && p.renderer != p.recorded) write_record(p.record, p.renderer);
  });
  return p.renderer;
}

bool drawing_without_gl() { return the_probe().without_gl; }

std::string without_gl_because() {
  const Probe& p = the_probe();
  if (p.recorded) return "the last start found a software renderer";
  return p.renderer ? "this start found a software renderer" : "this start found no GL renderer";
}

void gtk_gl_entry_done() {
  if (gdk_gl_entry_set) std::atomic_ref<char>(gdk_gl_entry[kGdkGlValue]).store('\0', std::memory_order_relaxed);
}

}  // namespace platform::webkit

namespace platform {

// Nobody waits for a probe started here: the main loop takes its answer when it ends.
void start_gl_renderer_probe() {
  webkit::Probe& p = webkit::the_probe();
  if (!webkit::spawn_once(p)) return;
  p.answered_later = true;
  webkit::read_answer_later(p);
}

void prepare_web_gl(const std::filesystem::path& record) {
  webkit::Probe& p = webkit::the_probe();
  p.record = record;
  p.recorded = webkit::read_record(record);
  // Forced acceleration wants GPU buffers handed over, which needs GL here too.
  const char* forced = std::getenv(kWebAccelerationVariable);
  const auto choice = acceleration_override(forced ? std::optional<std::string>(forced) : std::nullopt);
  const bool forced_on = choice && *choice == WebAcceleration::on_demand;
  // Without a record (a first start) the probe is asked now and waited for (tens of milliseconds,
  // once per machine), so the first start too leaves a software renderer's driver out.
  if (!forced_on && acceleration_for_renderer(webkit::gl_renderer()) == WebAcceleration::never) {
    webkit::leave_process_without_gl();
    webkit::keep_gtk_from_gl();
    p.without_gl = true;
  }
}

}  // namespace platform
