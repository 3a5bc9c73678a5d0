/*
 * Takes the process from its command line to the end of the event loop, in an order the steps
 * depend on. Settings are loaded first, then the configuration is built on a thread of its own,
 * and then the single-instance claim decides whether this process goes on or hands its arguments
 * to the running one. The shell and the island window come next, and the other windows are posted
 * to run inside the loop. Globals that point into the shell are set before the loop and cleared
 * after it, while the shell still exists.
 */
#include "app/entry.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "app/agents/uninstall.h"
#include "app/app_context.h"
#include "app/app_handle.h"
#include "app/assets.h"
#include "app/foundation/events.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "app/hub.h"
#include "app/island/island.h"
#include "app/island_host.h"
#include "app/setup_windows.h"
#include "app/shortcuts.h"
#include "platform/single_instance.h"

namespace {

// The error text for a failed thread creation spells this size out, so change both together.
constexpr size_t kConfigStack = 8 * 1024 * 1024;

bool has_arg(const std::vector<std::string>& args, std::string_view word) {
  for (const auto& a : args)
    if (a == word) return true;
  return false;
}

// Builds the configuration on a thread with an 8 MiB stack while this thread waits.
std::optional<AppContext> build_context_on_big_stack() {
  // Lives on the waiting thread's stack. The worker alone writes it and it is read only after
  // pthread_join, so it needs no lock.
  struct Job {
    std::optional<AppContext> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "app-context");
        // An exception leaving a thread's start function would terminate the process, so it
        // becomes text here and leaves context empty.
        try {
          j->context = generate_app_context();
        } catch (const std::exception& e) {
          j->error = e.what();
        } catch (...) {
          j->error = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
    std::exit(kExitConfigFailed);
  }
  pthread_join(thread, nullptr);
  if (!job.context)
    std::cerr << "the generated application context failed during its creation: " << job.error << "\n";
  return std::move(job.context);
}

// Uses the overload that reports through an error code, so a deleted or unreadable directory gives
// an empty string instead of an exception.
std::string working_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// The start-up work that runs once the event loop is up, until the full setup step takes over.
void setup_windows(platform::WindowShell& shell, const Settings& settings) {
  create_settings_window(shell);
  create_pet_window(shell);
  create_pill_window(shell);
  place_island(shell, settings);
}

}  // namespace

bool started_at_login(const std::vector<std::string>& args) { return has_arg(args, "--autostart"); }

bool started_at_login() {
  // The kernel separates the arguments with NUL bytes. For "nubix\0--autostart\0" (18 bytes) the
  // first end is 5, the next start 6 and end 17; start then becomes 18 and the loop stops.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // Covers a last argument without a closing NUL.
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return started_at_login(args);
}

bool has_uninstall_switch(const std::vector<std::string>& args) { return has_arg(args, "--uninstall-hooks"); }

int nubix_main(const std::vector<std::string>& args, platform::CommandHandler on_command) {
  // Comes before the settings and the instance claim, so it also works while another copy is
  // running.
  if (has_uninstall_switch(args)) return uninstall_hooks_exit_code();
  // Child programs (agents' node tools among them) must not inherit it.
  if (::unsetenv("ELECTRON_RUN_AS_NODE") != 0) {
    std::cerr << "cannot remove ELECTRON_RUN_AS_NODE: " << std::strerror(errno) << "\n";
    return kExitConfigFailed;
  }

  // The setup works on the record as loaded; the live record is its own copy.
  const Settings settings = load_settings_file();
  install_live_settings(settings);

  auto context = build_context_on_big_stack();
  if (!context) return kExitConfigFailed;

  // Single instance: decided while the application is built, after the configuration.
  bool already_running = false;
  // The claim and the hand-over must use this same name to meet on one socket.
  const std::string instance = platform::instance_socket_name(::getuid(), local_data_dir().string());
  auto listener = platform::claim_instance(instance, &already_running);
  if (!listener) {
    if (already_running) {
      // The working directory travels with the arguments so that the first instance can interpret
      // them as this process would.
      auto handed = platform::hand_over(instance, {args, working_dir()});
      if (handed) return kExitOk;
      std::cerr << "error while building Nubix: " << handed.error() << "\n";
      return kExitConfigFailed;
    }
    std::cerr << "error while building Nubix: single instance: " << listener.error() << "\n";
    return kExitConfigFailed;
  }

  const AppContext& ctx = *context;
  platform::ShellOptions options;
  // Captures the context by reference. It is declared before the shell, so it is destroyed after
  // it.
  options.assets = [&ctx](std::string_view path) { return serve_asset(*ctx.assets, ctx.csp, path); };
  options.on_command = std::move(on_command);
  options.data_dir = local_data_dir();
  options.log = [](std::string_view line) { app_log_text(line); };
  auto shell = platform::WindowShell::create(std::move(options));
  if (!shell) {
    std::cerr << "error while building Nubix: " << shell.error() << "\n";
    return kExitConfigFailed;
  }
  if (auto island = (*shell)->create_window(ctx.island); !island) {
    std::cerr << "error while building Nubix: " << island.error() << "\n";
    return kExitConfigFailed;
  }
  platform::WindowShell& s = **shell;
  set_app_shell(&s);
  set_event_emitter(make_shell_emitter(s));
  island_state().host = make_island_host(s);

  set_shortcut_lookup([](std::string_view id) {
    const ShortcutAction* action = find_shortcut_action(id);
    return action && action->ported;
  });
  (*listener)->start([&s](platform::SecondStart start) {
    // Posting moves the handling into the shell's loop. The arguments are moved into the closure
    // because start ends with this callback.
    s.post([start = std::move(start)] { handle_second_instance(start.args, start.working_dir); });
  });
  // Capturing settings by reference holds because run() executes in this same frame.
  s.post([&s, &settings] { setup_windows(s, settings); });
  int code = s.run();

  // The listener goes first because its callback posts to the shell. The host and the emitter were
  // made from the shell too, so they are dropped before it is destroyed on return.
  listener->reset();
  island_state().host.reset();
  set_event_emitter(nullptr);
  set_app_shell(nullptr);
  return code;
}
