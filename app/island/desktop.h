#pragma once
// The desktop pet: the island's mascot in a window of its own ("mochi", 120x120 logical pixels).
// One `Desktop` record per process, shared by the page commands, the pet thread and every flight
// thread. It holds the window's state, the flight tickets and the locks; the pet's saved spot lives
// in the settings ("desktopMochi"), never here.
//
// Lock order where locks nest: `outings_mutex`, then `move_lock`, then `state_mutex`;
// `outings_mutex`, then the settings lock. No window request, emit or settings save is made while
// `state_mutex` is held.
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "app/foundation/json.h"
#include "app/island/island.h"
#include "app/island/window_host.h"

// Stored as an index; the names are what desktop_mochi_info reports.
enum class DesktopPetMode : uint8_t { poll = 0, window = 1, layer = 2, off = 3 };
std::string_view desktop_mode_name(DesktopPetMode mode);
// "screen" for "poll" and "window", "layer" otherwise: the space a spot saved in this mode is in.
std::string_view desktop_mode_space(DesktopPetMode mode);

inline constexpr std::string_view kMochiLabel = "mochi";
inline constexpr double kMochiSize = 120;       // logical pixels
inline constexpr int32_t kMochiParked = -32000;  // where the window waits while the pet is home

struct DesktopState {
  std::optional<std::pair<double, double>> layer_size;  // mode "layer"; none counts as 1920x1080
  double grab_x = 0, grab_y = 0;
  // None: not held; true: the hold began on the desktop (a drag); false: in the island (a pick-up).
  std::optional<bool> grab;
  double x = 0, y = 0;  // the window's last top-left corner, in the pet's coordinate space
  bool shown = false;
  bool settled = false;  // landed on the desktop: hoverable, draggable
  bool asleep = false;
  bool enlarged = false;               // mode "layer": the window covers the layer while dragged
  std::optional<bool> click_through;  // mode "poll": the last pass-through given; none forces the next
};

// What the pet reaches of the application. Every member may be empty; an empty one does nothing.
struct DesktopPorts {
  std::shared_ptr<IslandWindowHost> host;
  std::shared_ptr<IslandShared> island;  // the island's own shared state (its rectangle, collapsed)
  std::function<void(bool low)> set_memory_low;
  // Modes "window" and "layer": the interaction level (0, 1, 2) and the hit circle (logical pixels).
  std::function<void(int level, double cx, double cy, double radius)> set_interaction;
  // Mode "layer": moves the pet inside the layer.
  std::function<void(double x, double y)> move_in_layer;
  // Mode "layer": measures the layer on the main thread; none when it cannot.
  std::function<std::optional<std::pair<double, double>>()> measure_layer;
};

class Desktop {
 public:
  Desktop(DesktopPetMode mode, DesktopPorts ports) : mode(mode), ports(std::move(ports)) {}

  IslandShared tracking;  // only its pointer-tracking flag and condition variable are used
  std::mutex state_mutex;
  DesktopState state;
  std::atomic<uint64_t> flight_counter{0};  // any increment cuts every flight still running
  std::mutex outings_mutex;
  uint64_t outings = 0;  // fly-outs started
  std::mutex move_lock;  // held by each flight step and by hide_mochi
  const DesktopPetMode mode;
  const DesktopPorts ports;
  uint64_t flight_ms = 450;  // flights out and home; set before any flight starts

  DesktopState read_state() {
    std::lock_guard lock(state_mutex);
    return state;
  }
};

// Gives the window the pointer pass-through and `tracking` the pointer-tracking wish that the state
// asks for (modes "window"/"layer": the interaction level to set_interaction instead).
void apply_mochi_mode(Desktop& desktop);
// Records (x, y) and moves the window there (rounded, saturated; NaN gives 0).
void move_mochi_window(Desktop& desktop, double x, double y);
void show_mochi(Desktop& desktop, double x, double y);
// Cuts any flight, resets the pet to home and parks the window at (-32000, -32000).
void hide_mochi(Desktop& desktop);
// Saves "desktopMochi" as on the desktop at (x, y) in the mode's space, without a broadcast.
void save_desktop_pref(DesktopPetMode mode, double x, double y);
// Saves "desktopMochi"."onDesktop" false (the spot is kept). A failed write is logged.
void save_desktop_home();

// desktop_mochi_info: {"mode", "onDesktop"}; "onDesktop" is the saved one, false in mode "off".
Json desktop_mochi_info(DesktopPetMode mode);
// desktop_mochi_set_asleep: stores the flag; the window is touched only when it changed.
void desktop_mochi_set_asleep(Desktop& desktop, bool asleep);

// The process's pet record, registered by the setup step; null before (or without a shell).
std::shared_ptr<Desktop> desktop_pet();
void register_desktop_pet(std::shared_ptr<Desktop> desktop);
// The setup will register the pet (the island's page starts before it): until then,
// when_desktop_pet_known keeps its callbacks and register_desktop_pet runs them. Without that
// promise a callback runs at once with the record as it is (null without a shell).
void expect_desktop_pet();
void when_desktop_pet_known(std::function<void(std::shared_ptr<Desktop>)> fn);
