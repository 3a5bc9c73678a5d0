/*
 * Puts one mutex around a fake window host and builds a desktop pet on top of it. Each overridden
 * host call takes the lock and passes on to the base, and small readers copy values out under the
 * same lock. The rig installs default settings, lays out one monitor and two windows, then creates
 * the pet with ports that lead to the host and to two recording lists.
 */
#pragma once
// The desktop pet over a fake window host that its flight threads, the pet thread and the test may
// call at once; settings in a private home.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/foundation/paths.h"
#include "app/foundation/settings_live.h"
#include "app/island/desktop.h"
#include "tests/island/fake_island_host.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace test {

// The fake host, safe to call from flight threads while the test reads it.
class LockedHost : public FakeIslandHost {
 public:
  // Not recursive: code that holds it, for instance to read path directly, must not call a method
  // of this class.
  std::mutex mutex;
  bool has_window(std::string_view l) override {
    std::lock_guard lock(mutex);
    return FakeIslandHost::has_window(l);
  }
  std::optional<PhysPoint> outer_position(std::string_view l) override {
    std::lock_guard lock(mutex);
    return FakeIslandHost::outer_position(l);
  }
  std::optional<PhysSize> inner_size(std::string_view l) override {
    std::lock_guard lock(mutex);
    return FakeIslandHost::inner_size(l);
  }
  std::optional<double> scale_factor(std::string_view l) override {
    std::lock_guard lock(mutex);
    return FakeIslandHost::scale_factor(l);
  }
  std::optional<std::vector<MonitorRecord>> monitors() override {
    std::lock_guard lock(mutex);
    return FakeIslandHost::monitors();
  }
  bool set_position(std::string_view l, PhysPoint p) override {
    std::lock_guard lock(mutex);
    // Recorded before the base answers, so a refused request shows too; moves counts every window,
    // path the pet alone.
    ++moves;
    if (l == "mochi") path.push_back(p);
    return FakeIslandHost::set_position(l, p);
  }
  bool set_ignore_pointer(std::string_view l, bool ignore) override {
    std::lock_guard lock(mutex);
    return FakeIslandHost::set_ignore_pointer(l, ignore);
  }
  bool set_always_on_top(std::string_view l) override {
    std::lock_guard lock(mutex);
    return FakeIslandHost::set_always_on_top(l);
  }
  void emit_to(std::string_view l, std::string_view e, const Json& p) override {
    std::lock_guard lock(mutex);
    FakeIslandHost::emit_to(l, e, p);
  }
  void emit_all(std::string_view e, const Json& p) override {
    std::lock_guard lock(mutex);
    FakeIslandHost::emit_all(e, p);
  }
  std::optional<PhysPoint> pointer() override {
    std::lock_guard lock(mutex);
    return FakeIslandHost::pointer();
  }
  bool left_button_down() override {
    std::lock_guard lock(mutex);
    return FakeIslandHost::left_button_down();
  }
  // The pointer and the left button as a thread of the program reads them.
  void point(PhysPoint at, bool down) {
    std::lock_guard lock(mutex);
    pointer_at = at;
    button_down = down;
  }
  int ignore_count() {
    std::lock_guard lock(mutex);
    return ignore_requests;
  }
  PhysPoint pet() {
    std::lock_guard lock(mutex);
    return windows["mochi"].pos;
  }
  bool pet_ignores_pointer() {
    std::lock_guard lock(mutex);
    return windows["mochi"].ignore_pointer;
  }
  std::vector<FakeEvent> events_named(std::string_view e) {
    std::lock_guard lock(mutex);
    return named(e);
  }
  int moves = 0;
  std::vector<PhysPoint> path;  // every position given to the pet window
  // Counts from zero: with n positions recorded earlier, this is the next one. It throws while
  // that move has not come.
  PhysPoint first_after(size_t n) {
    std::lock_guard lock(mutex);
    return path.at(n);
  }
};

struct PetRig {
  test::TempEnv env;
  std::shared_ptr<LockedHost> host = std::make_shared<LockedHost>();
  std::shared_ptr<IslandShared> island = std::make_shared<IslandShared>();
  std::vector<bool> memory_low;
  std::vector<int> levels;
  // Declared last, so the rig lets go of it before the lists its ports write to.
  std::shared_ptr<Desktop> pet;

  explicit PetRig(DesktopPetMode mode = DesktopPetMode::poll) {
    // At scale 1.0 physical and logical pixels agree; the island's x of 600 is (1920 - 720) / 2.
    host->monitor_list = {{std::string("Display"), 1920, 1080, 0, 0, 1.0}};
    host->windows["island"] = {.pos = {600, 0}, .size = {720, 520}};
    host->windows["mochi"] = {.pos = {kMochiParked, kMochiParked}, .size = {120, 120}};
    install_live_settings(Settings{});
    DesktopPorts ports;
    ports.host = host;
    ports.island = island;
    // The ports capture this, so the rig must stay at its address while the pet lives.
    ports.set_memory_low = [this](bool low) { memory_low.push_back(low); };
    ports.set_interaction = [this](int level, double, double, double) { levels.push_back(level); };
    pet = std::make_shared<Desktop>(mode, ports);
  }
  ~PetRig() { install_live_settings(Settings{}); }

  void save_spot(double x, double y, std::string space, bool on = true) {
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(change_settings_quietly([&](Settings& s) {
      s.desktopMochi.onDesktop = on;
      s.desktopMochi.spot = DesktopSpot{x, y, std::move(space)};
    }));
  }
  std::string log() const { return test::read_file(local_data_dir() / "nubix.log"); }
  // Reads the file, not the live settings. Text that is not JSON throws; an object without the key
  // gives null.
  Json saved() const { return Json::parse(test::read_file(data_dir() / "settings.json"))["desktopMochi"]; }
};

}  // namespace test
