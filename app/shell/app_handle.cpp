/*
 * Holds the process-wide shell pointer and adapts a window shell to the EventEmitter interface.
 * The emitter keeps the shell it was built with and does not consult the global pointer, so a
 * later set_app_shell leaves it unchanged.
 */
#include "app/shell/app_handle.h"

#include <atomic>

namespace {
// Atomic so that threads can read it while it is set; the shell is not owned here.
std::atomic<platform::WindowShell*> g_shell{nullptr};

class ShellEmitter final : public EventEmitter {
 public:
  explicit ShellEmitter(platform::WindowShell& shell) : shell_(shell) {}
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    shell_.emit(label, event, dump(payload));
  }
  void emit_all(std::string_view event, const Json& payload) override { shell_.emit_all(event, dump(payload)); }

 private:
  // Texts from other programs may hold invalid UTF-8; the page still gets the event.
  static std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
  platform::WindowShell& shell_;
};
}  // namespace

platform::WindowShell* app_shell() { return g_shell.load(); }
void set_app_shell(platform::WindowShell* shell) { g_shell.store(shell); }

std::shared_ptr<EventEmitter> make_shell_emitter(platform::WindowShell& shell) {
  return std::make_shared<ShellEmitter>(shell);
}
