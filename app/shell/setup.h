#pragma once
// The setup step: runs once on the main thread when the event loop starts, after the shell built
// the island window. In one pass it builds the tray, creates the other windows, places the island,
// does the start-up housekeeping and starts every background thread and task of the features, then
// shows the hub when that is wanted. Only a tray that cannot be built fails it.
//
// The order lives in setup_app; what each step does lives behind SetupSteps, so that a test host
// can record the order and the shell's implementation (make_shell_setup_steps) does the real work.
// A feature that lands later adds its operation to SetupSteps and one call at its place in
// setup_app.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/foundation/settings.h"

class IslandShared;

class SetupSteps {
 public:
  virtual ~SetupSteps() = default;

  virtual void log(const std::string& line) = 0;

  // The phone link's state, registered as the managed state "link" (nothing starts yet).
  virtual void create_phone_link() = 0;
  // Starts the phone link when the live setting phoneLink is on; a failure was logged by the start.
  virtual void start_phone_link() = 0;

  // The tray menu and icon; its error ends setup.
  virtual std::expected<void, std::string> build_tray() = 0;
  // The hidden hub "settings".
  virtual void create_settings_window() = 0;
  // The desktop pet's window "mochi"; true when it exists.
  virtual bool create_pet_window() = 0;
  // The desktop pet's record in mode "poll" (with its window) or "off", registered and applied once;
  // in mode "poll" the pet thread starts.
  virtual void create_desktop_pet(bool window_ok) = 0;
  // Dictation's files and state, registered as the managed state "flow".
  virtual void load_flow_state() = 0;
  // The dictation pill's window "pill"; true when it exists.
  virtual bool create_pill_window() = 0;
  // The pill's record (shown to the island thread when the window exists), its keeper thread and
  // the dictation preferences it shows.
  virtual void create_pill(bool window_ok) = 0;
  // The dictation key watcher and loop, when the dictation preference enabled is on.
  virtual void watch_flow_keys() = 0;
  // What the features do after a page changed a stored key (SecretFollowUps).
  virtual void install_secret_follow_ups() = 0;
  // The wake-phrase listener's wiring (flow_set_prefs, "speech-models", the recognizer's idle
  // unloader), then its switch, whether or not the pill window exists.
  virtual void start_voice_listener() = 0;
  // The meeting notes read from their folder and registered as the managed state "taker".
  virtual void load_meeting_notes() = 0;

  // Adopts, places (expanded) and shows the island window; nothing without one.
  virtual void place_island(const Settings& startup) = 0;
  // Marks the island expanded and pointer tracking on, then starts the island thread.
  virtual void start_island_thread() = 0;

  // Start-up housekeeping and the move from the former name.
  virtual void install_hook_program() = 0;
  virtual void install_node_runtime() = 0;
  virtual void migrate_old_installs(const Settings& startup) = 0;
  virtual void check_phone_waiter(const Settings& startup) = 0;

  // The thread that wires up Claude Code accounts added later.
  virtual void start_new_accounts_watcher(bool hooks_installed) = 0;
  // The hook pipe server on the asynchronous runtime.
  virtual void start_hook_pipe() = 0;
  // The bridge watcher thread with the loaded settings (a second start keeps the running one).
  virtual void start_bridge_watcher(const Settings& startup) = 0;
  // The thread "connector": writes conector.json, then installs or updates the VS Code connector.
  virtual void start_connector(const Settings& startup) = 0;
  // Starts the Spotify watcher when the loaded settings' active integrations name Spotify.
  virtual void sync_spotify_watcher(const Settings& startup) = 0;
  // The nine service-card pollers and the two GitHub tasks on the asynchronous runtime, reading the
  // shell's pause flag.
  virtual void start_integration_pollers() = 0;
  // whatsapp.json and the gateway address read, then the WhatsApp link applied (its supervisor reads
  // the shell's pause flag).
  virtual void start_whatsapp(const Settings& startup) = 0;

  virtual void register_shortcuts(const Settings& startup) = 0;
  virtual void remove_update_leftovers() = 0;
  virtual void refresh_login_entry() = 0;

  // Dictation's openAtLaunch preference; true when no dictation state is registered.
  virtual bool open_at_launch() = 0;
  virtual bool started_at_login() = 0;
  virtual std::optional<std::string> take_start_page() = 0;
  virtual void show_hub() = 0;
};

// Runs the steps in order with the settings as loaded at start.
std::expected<void, std::string> setup_app(SetupSteps& steps, const Settings& startup);

namespace platform {
class WindowShell;
}
// The real steps over the window shell. `island` is the setup's handle of the island's shared state.
std::unique_ptr<SetupSteps> make_shell_setup_steps(platform::WindowShell& shell, std::shared_ptr<IslandShared> island);

// Asks the threads setup started (the island thread, the new-accounts watcher) to end, while the
// event loop still answers them. Any thread.
void request_setup_services_stop();
// Ends what setup started that must not outlive the window shell (the island thread) or must
// finish its work (the hook pipe, a new-accounts pass under way); the features' own stops are the
// orderly shutdown's. Runs after the event loop ended: island calls waiting on it fail at once.
void stop_setup_services();
