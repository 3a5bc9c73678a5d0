// The desktop pet of the real program under Xvfb (1280x800): after the greeting a pet left on the
// desktop flies out to its saved spot, a spot on a display that is gone keeps it home, and a spot
// saved in the other coordinate space sends it to the bottom-right corner of the display.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/foundation/json.h"
#include "tests/island_page/x11_probe.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using namespace island_probe;

class DesktopPet : public ::testing::Test {
 protected:
  void SetUp() override { move_pointer(100, 700); }

  // Starts nubix as at login with this pet preference and waits for the pet's window.
  std::string start(const std::string& pet_json) {
    test::write_file(settings_path(), R"({"desktopMochi": )" + pet_json + "}");
    nubix.pid = spawn({test::nubix_program(), "--autostart"});
    return await_island({"120x120"}, 30s);
  }

  std::filesystem::path settings_path() const { return env.roaming() / "Nubix" / "settings.json"; }
  // The saved "desktopMochi", with an object for a missing or null spot ({} while unreadable).
  Json saved_pet() const {
    const Json all = Json::parse(test::read_file(settings_path()), nullptr, false);
    if (!all.is_object() || !all.contains("desktopMochi") || !all["desktopMochi"].is_object()) return Json::object();
    Json pet = all["desktopMochi"];
    if (!pet.contains("spot") || !pet["spot"].is_object()) pet["spot"] = Json::object();
    return pet;
  }
  std::string log_text() const { return test::read_file(env.local() / "Nubix" / "nubix.log"); }

  test::TempEnv env;
  test::Running nubix;
};

TEST_F(DesktopPet, FliesOutToItsSpotAfterTheGreeting) {
  const std::string pet = start(R"({"onDesktop": true, "spot": {"x": 400, "y": 300, "space": "screen"}})");
  ASSERT_FALSE(pet.empty()) << "no pet window";
  EXPECT_TRUE(eventually([&] { return geometry(pet) == "120x120+400+300"; }, 30s)) << geometry(pet);
  // Landed: the spot is saved again (the whole record is written), the same.
  EXPECT_TRUE(eventually([&] { return test::read_file(settings_path()).find("\"side\"") != std::string::npos; }, 30s));
  EXPECT_EQ(saved_pet()["spot"].value("x", 0.0), 400.0) << saved_pet().dump();
  EXPECT_EQ(saved_pet().value("onDesktop", false), true);
  EXPECT_EQ(log_text().find("desktop Nubix: his spot"), std::string::npos);
}

TEST_F(DesktopPet, ASpotOnADisplayThatIsGoneKeepsHimHome) {
  const std::string pet = start(R"({"onDesktop": true, "spot": {"x": 5000, "y": 300, "space": "screen"}})");
  ASSERT_FALSE(pet.empty()) << "no pet window";
  EXPECT_TRUE(eventually(
      [&] { return log_text().find("desktop Nubix: his spot is on a display that is gone — he stays home") != std::string::npos; },
      30s))
      << log_text();
  EXPECT_TRUE(eventually([&] { return saved_pet().value("onDesktop", true) == false; }, 30s)) << saved_pet().dump();
  EXPECT_EQ(saved_pet()["spot"]["x"], 5000.0);  // the spot is kept
  EXPECT_NE(geometry(pet).find("-32000"), std::string::npos) << geometry(pet);
}

TEST_F(DesktopPet, ALayerSpotSendsHimToTheCornerOfTheDisplay) {
  const std::string pet = start(R"({"onDesktop": true, "spot": {"x": 10, "y": 10, "space": "layer"}})");
  ASSERT_FALSE(pet.empty()) << "no pet window";
  EXPECT_TRUE(eventually([&] { return geometry(pet) == "120x120+1136+656"; }, 30s)) << geometry(pet);
  EXPECT_TRUE(eventually(
      [&] {
        const Json spot = saved_pet()["spot"];
        return spot.value("x", 0.0) == 1136.0 && spot.value("y", 0.0) == 656.0 && spot.value("space", "") == "screen";
      },
      5s))
      << saved_pet().dump();
}

}  // namespace
