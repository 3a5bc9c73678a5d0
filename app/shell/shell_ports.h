#pragma once
// What the shell commands need from the window shell and from other features beyond the island's
// window host (island_state().host), as replaceable functions. The start-up sequence fills in each
// member from the feature that provides it, before the event loop starts; tests fill in recording
// stand-ins. A member left empty means the thing does not exist here: the command then takes its
// documented "nothing to do" path, which is never reported as work done.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/settings.h"

struct ShellPorts {
  // Window shell.
  std::function<void(int code)> exit_loop;
  std::function<void(std::string_view page)> show_hub;
  std::function<bool()> hub_visible;
  // The hub page named by the process's own command line, if any.
  std::function<std::optional<std::string>()> page_from_args;
  std::function<std::expected<void, std::string>(bool enable)> set_autostart;
  std::function<void()> relabel_tray;

  // Island window, beyond what the island's host offers.
  std::function<void()> land_island;
  // Called (on the main thread) when the island's page reports its first rectangle with an area:
  // the island is about to be drawn.
  std::function<void()> island_drawn;
  std::function<void()> clear_island_drag_slot;
  // Takes the pending landing; true when one was pending.
  std::function<bool()> take_island_landing;
  std::function<void(bool cloaked)> set_island_cloak;
  // Sets the grab offset, the last drag side to none and then the drag-active flag.
  std::function<void(int32_t grab_x, int32_t grab_y)> begin_island_drag;

  // Desktop and shell helpers.
  std::function<void(std::string_view url)> shell_open_url;
  std::function<bool(std::optional<std::filesystem::path> folder)> open_folder_in_code;
  std::function<std::optional<std::filesystem::path>(std::string_view program)> find_on_path;
  // Starts a program without waiting; false when it did not start.
  std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& args)> spawn_detached;
  std::function<void(const std::filesystem::path& path)> open_in_explorer;

  // Languages: replaces the system tags (an empty list keeps them) and chooses again; true when
  // the chosen language changed.
  std::function<bool(const std::vector<std::string>& tags)> set_system_languages;
  // Sets the requested language; true when the chosen language changed.
  std::function<bool(std::string_view tag)> set_ui_language;

  // Agent integration: the fresh hooks report's two booleans, and the hook program's path.
  struct HooksReport {
    bool installed = false;
    bool planRelayInstalled = false;
  };
  std::function<HooksReport(const Settings& settings)> hooks_status_report;
  std::function<std::filesystem::path()> hook_exe_path;

  // save_settings' follow-up work of other features.
  // Clears the GitHub pulse and activity when GitHub left the active integrations, publishing
  // the change when something was cached.
  std::function<void()> github_integration_removed;
  // Hands new settings to the bridge watcher; false when no watcher receives them.
  std::function<bool(const Settings& settings)> send_bridge_settings;
  std::function<void(const std::vector<std::string>& active)> sync_spotify_watcher;
  // Sets WhatsApp's integration-active flag; true when that changed it (the link is then applied).
  std::function<bool(bool active)> set_whatsapp_integration_active;
  std::function<void()> apply_whatsapp;
  std::function<void(const std::map<std::string, Binding>& shortcuts)> register_shortcuts;
};

// The process-wide ports. Filled in on the main thread before the event loop starts.
ShellPorts& shell_ports();
