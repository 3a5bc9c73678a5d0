/*
 * Turns the pet's recorded state into window calls and keeps the process-wide pet record. Callers
 * write the flags in DesktopState under state_mutex, release it, and then call apply_mochi_mode,
 * which reads the state back and derives pointer handling from it. Showing and hiding combine a
 * move, a flag change and that call, in an order that matters. The registry at the end hands the
 * record to callbacks, including those that came before registration.
 */
#include "app/island/desktop.h"

#include "app/foundation/log.h"
#include "app/foundation/settings_live.h"

namespace {
// The centre is half of the 120-pixel side, so it has to change together with kMochiSize.
constexpr double kHitX = 60, kHitY = 60, kHitRadius = 28.8;

enum class Pass { on, off, keep };

struct ModeWish {
  bool track = false;
  Pass pass = Pass::on;
  int level = 0;
};

// The order of the tests carries the rule: hidden beats everything, and a hold is tested before
// settled because a picked-up pet is held while still unsettled. A drag (grab true, not enlarged)
// gives tracking, pass-through off and level 2; a pick-up (grab false) gives tracking,
// pass-through on and level 0.
ModeWish wish_for(const DesktopState& s) {
  if (!s.shown) return {false, Pass::on, 0};
  if (s.grab) {
    const bool g = *s.grab;
    return {true, g ? Pass::off : Pass::on, s.enlarged ? 1 : (g ? 2 : 0)};
  }
  if (!s.settled) return {false, Pass::on, 0};
  const int level = s.enlarged ? 1 : 2;
  // A sleeping pet takes the pointer over its whole window, so no tracking is needed; awake, the
  // hit circle decides.
  if (s.asleep) return {false, Pass::off, level};
  return {true, Pass::keep, level};
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Desktop>& registry() {
  static std::shared_ptr<Desktop> d;
  return d;
}
// While a pet is on its way (the setup will register it), what waits for it.
bool g_pet_expected = false;
std::vector<std::function<void(std::shared_ptr<Desktop>)>>& pet_waiters() {
  static std::vector<std::function<void(std::shared_ptr<Desktop>)>> w;
  return w;
}

void log_save(const std::expected<void, std::string>& saved) {
  if (!saved) app_log("could not save settings: " + saved.error());
}
}  // namespace

std::string_view desktop_mode_name(DesktopPetMode mode) {
  switch (mode) {
    case DesktopPetMode::poll: return "poll";
    case DesktopPetMode::window: return "window";
    case DesktopPetMode::layer: return "layer";
    case DesktopPetMode::off: break;
  }
  return "off";
}

std::string_view desktop_mode_space(DesktopPetMode mode) {
  return mode == DesktopPetMode::poll || mode == DesktopPetMode::window ? "screen" : "layer";
}

// Mode poll uses track and pass, modes window and layer use level. The wish is copied under
// state_mutex and the lock released before the host is called, so callers must not hold that
// mutex.
void apply_mochi_mode(Desktop& desktop) {
  ModeWish wish;
  {
    std::lock_guard lock(desktop.state_mutex);
    wish = wish_for(desktop.state);
    // Cleared so that the pet thread's next tick applies the hit circle's value, whatever it was.
    if (wish.pass == Pass::keep) desktop.state.click_through.reset();
  }
  IslandWindowHost* host = desktop.ports.host.get();
  if (!host || !host->has_window(kMochiLabel)) return;
  switch (desktop.mode) {
    case DesktopPetMode::poll:
      if (wish.pass != Pass::keep) {
        const bool pass = wish.pass == Pass::on;
        {
          std::lock_guard lock(desktop.state_mutex);
          desktop.state.click_through = pass;
        }
        host->set_ignore_pointer(kMochiLabel, pass);
      }
      desktop.tracking.set_pointer_tracking(wish.track);
      break;
    case DesktopPetMode::window:
    case DesktopPetMode::layer:
      if (desktop.ports.set_interaction) desktop.ports.set_interaction(wish.level, kHitX, kHitY, kHitRadius);
      break;
    case DesktopPetMode::off:
      break;
  }
}

// The position is recorded even without a window, because start_flight and a drop that cannot
// convert its point read it back.
void move_mochi_window(Desktop& desktop, double x, double y) {
  {
    std::lock_guard lock(desktop.state_mutex);
    desktop.state.x = x;
    desktop.state.y = y;
  }
  IslandWindowHost* host = desktop.ports.host.get();
  if (!host || !host->has_window(kMochiLabel)) return;
  switch (desktop.mode) {
    case DesktopPetMode::poll:
    case DesktopPetMode::window:
      host->set_position(kMochiLabel, PhysPoint{saturate_i32(x), saturate_i32(y)});
      break;
    case DesktopPetMode::layer:
      if (desktop.ports.move_in_layer) desktop.ports.move_in_layer(x, y);
      break;
    case DesktopPetMode::off:
      break;
  }
}

// The window is moved before it counts as shown, and shown is set before apply_mochi_mode, which
// would otherwise treat the pet as hidden. Grab and settled are left alone, so callers set them
// first.
void show_mochi(Desktop& desktop, double x, double y) {
  if (desktop.ports.set_memory_low) desktop.ports.set_memory_low(false);
  move_mochi_window(desktop, x, y);
  {
    std::lock_guard lock(desktop.state_mutex);
    desktop.state.shown = true;
  }
  IslandWindowHost* host = desktop.ports.host.get();
  if (host) host->set_always_on_top(kMochiLabel);
  apply_mochi_mode(desktop);
  if (host) host->emit_to(kMochiLabel, "desktop-visible", true);
}

void hide_mochi(Desktop& desktop) {
  {
    // A flight step checks its ticket and moves under this same lock. Incrementing and parking
    // inside it means that a step either finishes before the parking or sees the new count and
    // stops; otherwise a late step could pull the parked window back.
    std::lock_guard move(desktop.move_lock);
    desktop.flight_counter.fetch_add(1);
    {
      std::lock_guard lock(desktop.state_mutex);
      desktop.state.shown = false;
      desktop.state.settled = false;
      desktop.state.asleep = false;
      desktop.state.grab.reset();
    }
    apply_mochi_mode(desktop);
    move_mochi_window(desktop, kMochiParked, kMochiParked);
  }
  if (desktop.ports.set_memory_low) desktop.ports.set_memory_low(true);
  if (desktop.ports.host) desktop.ports.host->emit_to(kMochiLabel, "desktop-visible", false);
}

void save_desktop_pref(DesktopPetMode mode, double x, double y) {
  const std::string space(desktop_mode_space(mode));
  log_save(change_settings_quietly([&](Settings& s) {
    s.desktopMochi.onDesktop = true;
    // The space is stored with the spot so that choose_target can ignore coordinates saved in a
    // different space.
    s.desktopMochi.spot = DesktopSpot{x, y, space};
  }));
}

void save_desktop_home() {
  log_save(change_settings_quietly([](Settings& s) { s.desktopMochi.onDesktop = false; }));
}

Json desktop_mochi_info(DesktopPetMode mode) {
  const bool on = mode != DesktopPetMode::off && settings_snapshot().desktopMochi.onDesktop;
  return Json{{"mode", std::string(desktop_mode_name(mode))}, {"onDesktop", on}};
}

void desktop_mochi_set_asleep(Desktop& desktop, bool asleep) {
  {
    std::lock_guard lock(desktop.state_mutex);
    if (desktop.state.asleep == asleep) return;
    desktop.state.asleep = asleep;
  }
  apply_mochi_mode(desktop);
}

std::shared_ptr<Desktop> desktop_pet() {
  std::lock_guard lock(registry_mutex());
  return registry();
}

void register_desktop_pet(std::shared_ptr<Desktop> desktop) {
  std::vector<std::function<void(std::shared_ptr<Desktop>)>> waiting;
  {
    std::lock_guard lock(registry_mutex());
    registry() = desktop;
    g_pet_expected = false;
    // Clearing the flag and taking the waiters under one lock leaves no gap in which a callback
    // could be queued after the swap and stay there. They run after the unlock, so a callback may
    // call desktop_pet() without deadlocking.
    waiting.swap(pet_waiters());
  }
  for (auto& fn : waiting) fn(desktop);
}

void expect_desktop_pet() {
  std::lock_guard lock(registry_mutex());
  // With a pet already registered the flag stays off; otherwise later callbacks would queue for a
  // registration that has already happened.
  if (!registry()) g_pet_expected = true;
}

void when_desktop_pet_known(std::function<void(std::shared_ptr<Desktop>)> fn) {
  std::shared_ptr<Desktop> pet;
  {
    std::lock_guard lock(registry_mutex());
    if (g_pet_expected) {
      pet_waiters().push_back(std::move(fn));
      return;
    }
    pet = registry();
  }
  fn(std::move(pet));
}
