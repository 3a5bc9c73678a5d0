#include "app/shell/entry.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include <boost/asio/post.hpp>

#include "app/agents/uninstall.h"
#include "app/bridge/supervisor.h"
#include "app/shell/app_context.h"
#include "app/shell/app_handle.h"
#include "app/shell/app_icon.h"
#include "app/shell/assets.h"
#include "app/foundation/secrets.h"
#include "app/foundation/events.h"
#include "app/foundation/migration.h"
#include "app/foundation/runtime.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/runtime.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/shell_open.h"
#include "app/shell/hub.h"
#include "app/island/island.h"
#include "app/shell/island_host.h"
#include "app/island/desktop.h"
#include "app/shell/setup_windows.h"
#include "app/shell/setup.h"
#include "app/shell/shell_ports.h"
#include "app/shell/shortcuts.h"
#include "app/shell/shutdown.h"
#include "app/shell/tray.h"
#include "app/foundation/identity.h"
#include "app/foundation/translate.h"
#include "app/integrations/github.h"
#include "app/integrations/spotify.h"
#include "app/whatsapp/link.h"
#include "app/whatsapp/state.h"
#include "platform/autostart.h"
#include "platform/end_signals.h"
#include "platform/global_shortcuts.h"
#include "platform/single_instance.h"
#include "platform/web_acceleration.h"

namespace {

constexpr size_t kConfigStack = 8 * 1024 * 1024;
// The latest the setup waits for the island's page.
constexpr std::chrono::seconds kSetupDeadline{3};
// How long the start waits for each of the island's frames after its page drew the island.
constexpr std::chrono::milliseconds kDrawnFrameLimit{250};
// After the setup: by then the start's pages have loaded and drawn, and what the start alone
// touched can be handed back.
constexpr std::chrono::seconds kStartPagesDelay{10};

bool has_arg(const std::vector<std::string>& args, std::string_view word) {
  for (const auto& a : args)
    if (a == word) return true;
  return false;
}

// Builds the configuration on a thread with an 8 MiB stack while this thread waits.
std::optional<AppContext> build_context_on_big_stack() {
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
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
    std::exit(kExitConfigFailed);
  }
  pthread_join(thread, nullptr);
  if (!job.context)
    std::cerr << "the generated application context failed during its creation: " << job.error << "\n";
  return std::move(job.context);
}

std::string working_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// How long a later start waits for an instance that is ending to let go of the name.
constexpr auto kTakeOverLimit = std::chrono::seconds(10);
constexpr auto kTakeOverRetry = std::chrono::milliseconds(20);

// Claims the single instance, or hands this start to the instance that holds it. A running
// instance that is ending closes the hand-off unanswered: this start then waits for the name to
// come free and becomes the instance itself. nullptr with *exit_code set when this process ends.
std::shared_ptr<platform::InstanceListener> claim_or_hand_over(const std::vector<std::string>& args, int* exit_code) {
  const std::string instance = platform::instance_socket_name(::getuid(), local_data_dir().string());
  const auto deadline = std::chrono::steady_clock::now() + kTakeOverLimit;
  for (;;) {
    bool already_running = false;
    auto listener = platform::claim_instance(instance, &already_running);
    if (listener) return std::move(*listener);
    if (!already_running) {
      std::cerr << "error while building Nubix: single instance: " << listener.error() << "\n";
      *exit_code = kExitConfigFailed;
      return nullptr;
    }
    bool owner_leaving = false;
    auto handed = platform::hand_over(instance, {args, working_dir()}, &owner_leaving);
    if (handed) {
      *exit_code = kExitOk;
      return nullptr;
    }
    if (!owner_leaving || std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "error while building Nubix: " << handed.error() << "\n";
      *exit_code = kExitConfigFailed;
      return nullptr;
    }
    // An abstract socket name gives no notice when it comes free: look again shortly.
    std::this_thread::sleep_for(kTakeOverRetry);
  }
}

// The start of the end, from any thread: later starts are no longer taken as hand-offs (they
// start anew once this instance is gone), the setup's threads are told to finish, the loop ends.
void begin_ending(platform::WindowShell& shell, const std::weak_ptr<platform::InstanceListener>& instance, int code) {
  if (auto listener = instance.lock()) listener->refuse_hand_offs();
  request_setup_services_stop();
  shell.quit(code);
}

// What the commands reach of the shell and of other features, filled in once the shell exists.
void plug_shell_ports(platform::WindowShell& shell, std::weak_ptr<platform::InstanceListener> instance,
                      const std::vector<std::string>& args) {
  ShellPorts& ports = shell_ports();
  ports.exit_loop = [&shell, instance](int code) { begin_ending(shell, instance, code); };
  ports.show_hub = [](std::string_view page) {
    show_hub(page.empty() ? std::nullopt : std::optional<std::string>(std::string(page)));
  };
  ports.hub_visible = [] { return hub_visible(); };
  ports.page_from_args = [args] { return find_page_arg(args); };
  ports.set_autostart = [](bool enable) -> std::expected<void, std::string> {
    if (!enable) {
      auto removed = platform::remove_autostart(kAppIdentifier);
      if (!removed) return std::unexpected(removed.error());
      return {};
    }
    auto program = platform::running_program();
    if (!program) return std::unexpected(program.error());
    return platform::enable_autostart(kAppIdentifier, "Nubix", *program);
  };
  ports.relabel_tray = [] { relabel_tray(); };
  plug_island_drag_ports(ports);
  ports.set_ui_language = [](std::string_view tag) { return set_ui_language(tag); };
  ports.set_system_languages = [](const std::vector<std::string>& tags) { return set_system_languages(tags); };
  ports.register_shortcuts = [](const std::map<std::string, Binding>& shortcuts) { register_shortcuts(shortcuts); };
  ports.sync_spotify_watcher = [](const std::vector<std::string>& active) { sync_spotify_watcher(active); };
  ports.github_integration_removed = [] { github_integration_removed(); };
  ports.shell_open_url = [](std::string_view url) { (void)shell_open_url(url); };
  ports.set_whatsapp_integration_active = [](bool active) { return set_whatsapp_integration_active(active); };
  // Starting the link reads its keys from the credential store: not on the saving command's thread.
  ports.apply_whatsapp = [] { asio::post(async_runtime().blocking(), [] { apply_whatsapp(); }); };
  ports.send_bridge_settings = [](const Settings& settings) {
    return send_to_supervisor({SupervisorCommand::NewSettings{settings}});
  };
}

// Until the ports go with the shell, nothing may reach a shell that is gone.
void unplug_shell_ports() {
  ShellPorts& ports = shell_ports();
  ports.exit_loop = nullptr;
  ports.show_hub = nullptr;
  ports.hub_visible = nullptr;
  ports.page_from_args = nullptr;
  ports.island_drawn = nullptr;
}

}  // namespace

bool started_at_login(const std::vector<std::string>& args) { return has_arg(args, "--autostart"); }

bool started_at_login() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return started_at_login(args);
}

bool has_uninstall_switch(const std::vector<std::string>& args) { return has_arg(args, "--uninstall-hooks"); }

int nubix_main(const std::vector<std::string>& args, platform::CommandHandler on_command) {
  if (has_uninstall_switch(args)) return uninstall_hooks_exit_code();
  // Child programs (agents' node tools among them) must not inherit it.
  if (::unsetenv("ELECTRON_RUN_AS_NODE") != 0) {
    std::cerr << "cannot remove ELECTRON_RUN_AS_NODE: " << std::strerror(errno) << "\n";
    return kExitConfigFailed;
  }

  // The former product's folders come over before anything reads the product folders. The keyring
  // may be locked, missing or without a session bus: its part must never hold up the windows.
  migrate_data_folders();
  // Whatever asks the keyring first (the pages do, as they start) waits at most a few seconds for
  // it and never holds a thread for the bus's 25 s.
  start_credential_store_check();
  asio::post(async_runtime().blocking(), [] { migrate_credentials(); });

  // The setup works on the record as loaded; the live record is its own copy.
  const Settings settings = load_settings_file();
  install_live_settings(settings);
  set_ui_language(settings.language);

  auto context = build_context_on_big_stack();
  if (!context) return kExitConfigFailed;

  // Single instance: decided while the application is built, after the configuration.
  int handed_exit = kExitOk;
  std::shared_ptr<platform::InstanceListener> listener = claim_or_hand_over(args, &handed_exit);
  if (!listener) return handed_exit;

  const AppContext& ctx = *context;
  platform::ShellOptions options;
  options.assets = [&ctx](std::string_view path) { return serve_asset(*ctx.assets, ctx.csp, path); };
  options.on_command = std::move(on_command);
  options.data_dir = local_data_dir();
  options.log = [](std::string_view line) { app_log_text(line); };
  options.icons = application_icon_pngs();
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

  plug_shell_ports(s, listener, args);

  // Global shortcuts: the facility exists from here on; setup registers the user's bindings.
  install_shortcut_facility(platform::make_x11_shortcut_facility(),
                            [](const std::string& action) { run_shortcut_action(action); });
  set_shortcut_lookup([](std::string_view id) {
    const ShortcutAction* action = find_shortcut_action(id);
    return action && action->ported;
  });
  listener->start([&s](platform::SecondStart start) {
    s.post([start = std::move(start)] { handle_second_instance(start.args, start.working_dir); });
  });
  // The island's page starts alone: its first frame waits on no other page in the shared web
  // process and on no other work of this thread. The island window is shown at once, cut to what
  // its page has drawn (nothing yet), so the page runs as a visible one and each rectangle it
  // reports reaches the screen in the next frame. The setup (the other windows and their pages
  // among it) follows once that page has drawn the island (its first rectangle with an area, then
  // two frames of the window, so its pixels are on the screen before this thread builds the
  // others), or its process ended, or at the latest after kSetupDeadline. The desktop pet, which
  // the page asks about while it starts, answers once the setup made it.
  expect_desktop_pet();
  auto setup_started = std::make_shared<bool>(false);
  auto start_pages = std::make_shared<asio::steady_timer>(async_runtime().io());
  auto run_setup = [&s, &settings, setup_started, start_pages] {
    if (std::exchange(*setup_started, true)) return;
    place_island(s, settings);
    auto steps = make_shell_setup_steps(s, island_state().shared);
    if (auto done = setup_app(*steps, settings); !done) {
      std::cerr << "Failed to setup app: " << done.error() << std::endl;
      std::_Exit(kExitConfigFailed);
    }
    // The renderer the web views went by was this machine's last time; the probe only brings the
    // record up to date for the next start, and its GL driver's loading now takes no processor
    // from the island's first frame (a first start has already waited for it).
    platform::start_gl_renderer_probe();
    start_pages->expires_after(kStartPagesDelay);
    start_pages->async_wait([](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto* shell = app_shell()) shell->post([] {
          if (auto* shell = app_shell()) shell->release_start_pages();
        });
    });
  };
  place_island(s, settings);
  shell_ports().island_drawn = [&s, run_setup] {
    s.post([&s, run_setup] {
      s.after_next_frame("island", kDrawnFrameLimit, [&s, run_setup](const auto&) {
        s.after_next_frame("island", kDrawnFrameLimit, [run_setup](const auto&) { run_setup(); });
      });
    });
  };
  (void)s.add_listener("island", [&s, run_setup](platform::WindowEvent& e) {
    if (e.kind == platform::WindowEventKind::web_process_gone) s.post(run_setup);
  });
  auto deadline = std::make_shared<asio::steady_timer>(async_runtime().io(), kSetupDeadline);
  deadline->async_wait([run_setup](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto* shell = app_shell()) shell->post(run_setup);
  });
  // Logout, shutdown, `kill`, Ctrl+C and a closed terminal end the program like the tray's "Quit".
  auto end_signals =
      platform::watch_end_signals([&s, instance = std::weak_ptr(listener)](int) { begin_ending(s, instance, 0); });
  if (!end_signals) app_log("end signals are not watched: " + end_signals.error());

  int code = s.run();
  // A program that ends before its setup ran must not start it on the way out.
  *setup_started = true;
  deadline->cancel();
  start_pages->cancel();

  // However the loop ended: a start from now on becomes the next instance instead of a hand-off
  // into a loop that will never run it.
  listener->refuse_hand_offs();
  listener.reset();
  shutdown_app();
  // From here on an end signal ends the process at once: everything is saved.
  if (end_signals) end_signals->reset();
  unplug_shell_ports();
  close_tray();
  install_shortcut_facility(nullptr, nullptr);
  island_state().host.reset();
  set_event_emitter(nullptr);
  set_app_shell(nullptr);
  return code;
}
