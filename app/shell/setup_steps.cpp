// The setup step's operations over the window shell and the features.
#include <pthread.h>

#include <iostream>

#include <boost/asio/post.hpp>
#include <mutex>
#include <thread>

#include "app/agents/accounts_watcher.h"
#include "app/agents/agent_hooks.h"
#include "app/agents/claude_accounts.h"
#include "app/agents/pipe_server.h"
#include "app/agents/session_hosts.h"
#include "app/bridge/connector.h"
#include "app/bridge/supervisor.h"
#include "app/shell/dispatcher.h"
#include "app/shell/entry.h"
#include "app/shell/file_drops.h"
#include "app/flow/flow_keys.h"
#include "app/flow/pill.h"
#include "app/flow/pill_keeper.h"
#include "app/flow/prefs_apply.h"
#include "app/flow/state.h"
#include "app/foundation/log.h"
#include "app/foundation/migration.h"
#include "app/foundation/paths.h"
#include "app/foundation/runtime.h"
#include "app/foundation/secrets.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/translate.h"
#include "app/shell/housekeeping.h"
#include "app/shell/hub.h"
#include "app/foundation/secrets.h"
#include "app/integrations/github.h"
#include "app/integrations/pollers.h"
#include "app/island/desktop.h"
#include "app/island/desktop_thread.h"
#include "app/island/emit.h"
#include "app/island/island.h"
#include "app/notes/note.h"
#include "app/notes/processing.h"
#include "app/notes/recording.h"
#include "app/commands/phone_chat_backend.h"
#include "app/commands/phone_events.h"
#include "app/phone_link/phone_link.h"
#include "app/shell/setup.h"
#include "app/shell/setup_windows.h"
#include "app/shell/shell_commands.h"
#include "app/integrations/spotify.h"
#include "app/shell/shortcuts.h"
#include "app/speech/models.h"
#include "app/speech/recognizer.h"
#include "app/shell/tray.h"
#include "app/voice/listener.h"
#include "app/whatsapp/link.h"
#include "platform/top_windows.h"
#include "platform/window_shape.h"
#include "platform/window_shell.h"

namespace {

// What setup started and the end of the program stops.
struct SetupServices {
  std::mutex mutex;
  std::shared_ptr<HookPipeServer> pipe;
  std::jthread island;
  std::jthread pet;
  std::jthread accounts_watcher;
};
SetupServices& services() {
  static SetupServices s;
  return s;
}

class ShellSetupSteps final : public SetupSteps {
 public:
  ShellSetupSteps(platform::WindowShell& shell, std::shared_ptr<IslandShared> island)
      : shell_(shell), island_(std::move(island)) {}

  void log(const std::string& line) override { app_log(line); }
  void create_phone_link() override {
    // A state registered before (a test host's) stays in force.
    // Phone chat answers on the phone's own conversation, registered empty with the chat commands.
    auto phone_chat = dispatcher().states()->get<Chat>("phone_chat");
    auto chat = std::make_shared<PhoneChat>(phone_chat ? make_phone_chat_backend(std::move(phone_chat)) : nullptr);
    // The island page may have asked for the link's state before the link started (or before it
    // existed): it is told again whenever the link starts or stops.
    auto changed = [](bool running) {
      Json payload = Json::object();
      payload["running"] = running;
      emit_island("phone-link-changed", payload);
    };
    dispatcher().states()->manage("link", std::make_shared<PhoneLink>(link_secrets(),
                                                                      std::make_shared<PhoneHub>(make_phone_events()),
                                                                      std::move(chat), std::move(changed)));
  }
  void start_phone_link() override {
    if (!settings_snapshot().phoneLink) return;
    auto link = dispatcher().states()->get<PhoneLink>("link");
    if (!link) return;
    // Its certificate and token come from the credential store, which may wait on a keyring prompt
    // for minutes: the start runs on the blocking-task pool. It logs its error and keeps it for the
    // hub's status.
    boost::asio::post(async_runtime().blocking(), [link] { (void)::start_phone_link(*link); });
  }
  std::expected<void, std::string> build_tray() override { return ::build_tray(); }
  void create_settings_window() override { ::create_settings_window(shell_); }
  bool create_pet_window() override { return ::create_pet_window(shell_); }
  void create_desktop_pet(bool window_ok) override {
    DesktopPorts ports;
    ports.host = island_state().host;
    ports.island = island_;
    ports.set_memory_low = [](bool low) { set_webview_memory_level(kMochiLabel, low); };
    // X11 places windows in screen pixels and lets the pointer through an empty input shape: the
    // "window" and "layer" hooks stay empty here.
    auto pet = std::make_shared<Desktop>(window_ok ? DesktopPetMode::poll : DesktopPetMode::off, std::move(ports));
    register_desktop_pet(pet);
    dispatcher().states()->manage("desktop", pet);
    apply_mochi_mode(*pet);
    // Without a compositor the window's transparent corners would show black around the pet, and
    // with one what the pet drew there before stays (its sleep's letters smeared): the window is cut
    // to the pet's body as it rests in the middle of it (measured on a screenshot: the body spans
    // 27-92 across and 33-84 down).
    if (auto xid = window_ok ? shell_.native_window(kMochiLabel) : std::nullopt) {
      if (auto cut = platform::cut_window_to_ellipse(*xid, {60, 59, 33, 27}); !cut)
        app_log("desktop Nubix: the window could not be cut to the pet: " + cut.error());
    }
    if (pet->mode == DesktopPetMode::poll) start_pet_thread(pet);
  }
  void start_pet_thread(const std::shared_ptr<Desktop>& pet) {
    std::lock_guard lock(services().mutex);
    try {
      services().pet = std::jthread([pet](std::stop_token stop) {
        // A drop waits for its snap flight: it runs on the blocking-task pool.
        DesktopPetTicker ticker{pet, [](std::function<void()> task) {
                                  boost::asio::post(async_runtime().blocking(), std::move(task));
                                }};
        desktop_pet_thread(stop, ticker, *pet);
      });
    } catch (const std::system_error& e) {
      std::cerr << "failed to spawn the desktop pet thread: " << e.what() << "\n";
      std::abort();
    }
  }
  void load_flow_state() override { ::load_flow_state(*dispatcher().states()); }
  void install_secret_follow_ups() override {
    SecretFollowUps follow_ups;
    follow_ups.github_token_changed = [] { ::github_token_changed(); };
    follow_ups.gitea_credentials_changed = [] { ::gitea_credentials_changed(); };
    follow_ups.start_voice_listener = [states = dispatcher().states()] { ::start_voice_listener(states); };
    set_secret_follow_ups(std::move(follow_ups));
  }
  void start_voice_listener() override {
    const std::shared_ptr<ManagedStates> states = dispatcher().states();
    const auto recording = [states] { return notes_is_recording(*states); };
    // The listener needs the Claude key: the credential store is asked on the blocking-task pool,
    // never on the thread that calls (this one, or a page command's).
    const auto follow = [states] {
      boost::asio::post(async_runtime().blocking(), [states] { ::start_voice_listener(states); });
    };
    set_voice_listener_ports({.notes_recording = recording, .brain = {}});
    set_voice_listener_query(voice_is_listening);
    set_speech_models_follow_up(follow);
    set_flow_prefs_follow_ups({.notes_recording = recording,
                               .listener_present = voice_is_listening,
                               .stop_listener = stop_voice_listener,
                               .start_voice_listener = follow,
                               .release_recognizer = {}});
    follow();
  }
  void load_meeting_notes() override {
    // The calls the program did not finish processing (it stopped or ended meanwhile) are taken up.
    for (const std::string& id : load_notes(*dispatcher().states())) start_meeting_processing(*dispatcher().states(), id);
  }
  bool open_at_launch() override { return flow_open_at_launch(*dispatcher().states()); }
  bool create_pill_window() override { return ::create_pill_window(shell_); }
  void create_pill(bool window_ok) override {
    FlowPrefs prefs;
    if (auto flow = dispatcher().states()->get<FlowState>("flow")) {
      std::lock_guard lock(flow->mutex);
      prefs = flow->data.prefs;
    }
    auto pill = ::create_pill(window_ok, pill_ports(), prefs);
    if (window_ok) island_state().pill = pill->runtime();
    dispatcher().states()->manage("pill", pill);
  }

  void watch_flow_keys() override {
    auto flow = dispatcher().states()->get<FlowState>("flow");
    if (!flow) return;
    {
      std::lock_guard lock(flow->mutex);
      if (!flow->data.prefs.enabled) return;
    }
    ::watch_flow_keys(flow);
  }

  PillPorts pill_ports() {
    PillPorts p;
    p.host = island_state().host;
    p.foreground = []() -> std::optional<ForegroundBox> {
      auto front = platform::foreground_window();
      if (!front) return std::nullopt;
      auto box = platform::window_box(*front);
      if (!box) return std::nullopt;
      return ForegroundBox{box->left, box->top, box->right, box->bottom, box->minimized, box->desktop};
    };
    p.set_memory_low = [](bool low) { set_webview_memory_level(kPillLabel, low); };
    p.reload_page = [&shell = shell_](const std::string& reason) {
      shell.post([&shell, reason] {
        reload_webview(std::string(kPillLabel), reason, [&shell] { (void)shell.reload(kPillLabel); });
      });
    };
    p.show_hub = [](std::optional<std::string> page) { ::show_hub(std::move(page)); };
    p.send_loop_event = [](FlowKeyKind kind) {
      if (auto flow = dispatcher().states()->get<FlowState>("flow")) send_loop_event(*flow, kind);
    };
    p.toggle_note = [] {
      const ManagedStates& states = *dispatcher().states();
      if (notes_is_recording(states)) return stop_meeting_recording(states);
      auto started = start_meeting_recording(states);
      if (started) return;
      if (started.error() == "models")
        return show_pill_notice("error", "#FF6B6B",
                                translate("Download the voice model first, in Nubix → Settings → Recognition."),
                                PillButton{translate("Open Settings"), "openSettings"}, std::chrono::seconds(8));
      show_pill_notice("error", "#FF6B6B", started.error(), std::nullopt, std::chrono::seconds(8));
    };
    p.stop_note = [] { stop_meeting_recording(*dispatcher().states()); };
    // The X11 id is read here, on the main thread, once: the window lives as long as the program.
    if (auto xid = shell_.native_window(kPillLabel)) {
      p.restack = [xid = *xid]() -> PillRestack {
        auto r = platform::keep_window_on_top(xid);
        if (!r) return {PillRestack::Kind::failed, r.error()};
        return {*r == platform::Restacked::put_back ? PillRestack::Kind::put_back : PillRestack::Kind::clear, {}};
      };
    }
    return p;
  }

  void place_island(const Settings& startup) override { ::place_island(shell_, startup); }

  void start_island_thread() override {
    island_->collapsed = false;
    island_->set_pointer_tracking(true);
    auto host = island_state().host;
    if (!host) return;
    std::lock_guard lock(services().mutex);
    try {
      services().island = std::jthread([host, island = island_](std::stop_token stop) {
        IslandTicker ticker{*host, *island, [] { return settings_snapshot().screen; },
                            [] { return island_state().pill; }};
        island_thread(stop, ticker, *island);
      });
    } catch (const std::system_error& e) {
      std::cerr << "failed to spawn the island thread: " << e.what() << "\n";
      std::abort();
    }
  }

  void install_hook_program() override { ::install_hook_program(); }
  void install_node_runtime() override { ::install_node_runtime(); }
  void migrate_old_installs(const Settings& startup) override {
    OldInstallServices old;
    old.claude_account_dirs = []() -> std::expected<std::vector<std::string>, std::string> {
      auto listing = list_claude_accounts(home_dir());
      if (!listing) return std::unexpected(listing.error());
      return listing->accounts;
    };
    old.agent_hooks = [] {
      std::vector<AgentHookRow> rows;
      for (const AgentHookStatus& row : list_agent_hooks()) rows.push_back({row.id, row.name, row.installed});
      return rows;
    };
    old.reinstall_agent_hooks = [](const std::string& id) -> std::expected<void, std::string> {
      auto preview = preview_agent_hooks(id, true);
      if (!preview) return std::unexpected(preview.error());
      auto applied = apply_agent_hooks(id, true, preview->fingerprint);
      if (!applied) return std::unexpected(applied.error());
      return {};
    };
    ::migrate_old_installs(old, startup.autostart);
  }
  void check_phone_waiter(const Settings& startup) override { ::check_phone_waiter(startup); }

  void start_new_accounts_watcher(bool hooks_installed) override {
    // Runs until the end of the program; it only sleeps between passes.
    std::jthread watcher;
    try {
      watcher = std::jthread([hooks_installed](std::stop_token stop) { watch_new_accounts(stop, hooks_installed); });
    } catch (const std::system_error& e) {
      std::cerr << "failed to spawn the new-accounts watcher thread: " << e.what() << "\n";
      std::abort();
    }
    std::lock_guard lock(services().mutex);
    services().accounts_watcher = std::move(watcher);
  }

  void start_hook_pipe() override {
    set_window_lister([] {
      std::vector<TopWindow> out;
      for (auto& w : platform::list_top_windows()) out.push_back({w.handle, w.pid, std::move(w.title)});
      return out;
    });
    auto pipe = serve_hook_pipe(async_runtime().serial_io());
    std::lock_guard lock(services().mutex);
    services().pipe = std::move(pipe);
  }

  void start_bridge_watcher(const Settings& startup) override {
    start_bridge_supervisor(startup, [] {
      set_pending_start_page("phone");
      ::show_hub("phone");
    });
  }

  void start_connector(const Settings& startup) override { start_connector_thread(startup); }

  void sync_spotify_watcher(const Settings& startup) override { ::sync_spotify_watcher(startup.activeIntegrations); }
  void start_integration_pollers() override {
    set_integration_paused_reader([] { return app_paused(); });
    ::start_integration_pollers();
  }

  void start_whatsapp(const Settings& startup) override {
    set_whatsapp_paused_reader([] { return app_paused(); });
    // The gateway's address and keys come from the credential store: read on the blocking-task pool.
    const bool active = std::ranges::find(startup.activeIntegrations, "integration_whatsapp") !=
                        startup.activeIntegrations.end();
    boost::asio::post(async_runtime().blocking(), [active] {
      ::load_whatsapp(active);
      ::apply_whatsapp();
    });
  }

  void register_shortcuts(const Settings& startup) override { ::register_shortcuts(startup.shortcuts); }
  void remove_update_leftovers() override {
    ::remove_update_leftovers();
    ::remove_save_leftovers();
  }
  void refresh_login_entry() override { ::refresh_login_entry(); }

  bool started_at_login() override { return ::started_at_login(); }
  // The hub page takes the page itself (start_page); here it only decides whether to show the hub.
  std::optional<std::string> take_start_page() override { return ::peek_start_page(); }
  void show_hub() override { ::show_hub(std::nullopt); }

 private:
  platform::WindowShell& shell_;
  std::shared_ptr<IslandShared> island_;
};

}  // namespace

std::unique_ptr<SetupSteps> make_shell_setup_steps(platform::WindowShell& shell, std::shared_ptr<IslandShared> island) {
  return std::make_unique<ShellSetupSteps>(shell, std::move(island));
}

void request_setup_services_stop() {
  std::lock_guard lock(services().mutex);
  services().island.request_stop();
  services().pet.request_stop();
  services().accounts_watcher.request_stop();
}

void stop_setup_services() {
  std::shared_ptr<HookPipeServer> pipe;
  std::jthread island;
  std::jthread pet;
  std::jthread watcher;
  {
    std::lock_guard lock(services().mutex);
    pipe = std::move(services().pipe);
    island = std::move(services().island);
    pet = std::move(services().pet);
    watcher = std::move(services().accounts_watcher);
  }
  if (pipe) pipe->stop();
  island.request_stop();
  pet.request_stop();
  watcher.request_stop();
  // The island thread talks to the window shell: it ends before the shell does. The loop has
  // ended, so a call it is waiting on will not be answered: it fails now instead of in two seconds.
  if (auto host = island_state().host) host->close_main_calls();
  if (island.joinable()) island.join();
  if (pet.joinable()) pet.join();
  stop_pill_keeper();
  // A pass under way finishes its file writes first.
  if (watcher.joinable()) watcher.join();
}
