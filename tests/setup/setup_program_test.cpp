// The real nubix program with a stand-in tray host on a private session bus: the setup step's log
// lines, the tray menu clicked over its D-Bus menu interface, "Quit" ending the program with 0, and
// a start without any session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/program.h"
#include "tests/support/temp_env.h"
#include "tests/support/tray_host.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test::capture, test::Running, test::spawn, test::wait_exit, test::StandInTrayHost, test::TrayMenuClient;
// Most checks here start X programs: a 100 ms pace.
constexpr auto& eventually = test::eventually_slowly;

bool hub_on_screen() {
  std::istringstream ids(capture("xdotool search --onlyvisible --name '^Nubix$' 2>/dev/null"));
  for (std::string id; ids >> id;)
    if (capture("xdotool getwindowgeometry " + id + " 2>/dev/null").find("1100x720") != std::string::npos) return true;
  return false;
}

std::string log_text() { return test::read_file(fs::path(std::getenv("LOCALAPPDATA")) / "Nubix/nubix.log"); }

TEST(NubixSetup, TrayMenuWorksOverDbusAndQuitEndsTheProgramWithZero) {
  test::TempEnv env;
  test::write_file(env.roaming() / "Nubix/settings.json", R"({"language": "fr"})");
  StandInTrayHost host;
  ASSERT_TRUE(host.ready()) << "the stand-in tray host could not own its name";

  // Started at login: the hub stays hidden until the tray asks for it.
  Running nubix{spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(nubix.pid, 0);
  auto item = host.wait_for_item(30s);
  ASSERT_TRUE(item) << "the tray icon never registered with the tray host";
  EXPECT_TRUE(item->path.ends_with("/bravik")) << item->path;

  TrayMenuClient menu(*item);
  ASSERT_TRUE(menu.connected());
  std::vector<std::string> labels;
  ASSERT_TRUE(eventually([&] { return (labels = menu.layout()).size() >= 18; }, 30s));
  EXPECT_EQ(labels, (std::vector<std::string>{"Ouvrir Nubix",
                                              "Associer un iPhone",
                                              "Récap de la semaine",
                                              "-",
                                              "Garde-robe…",
                                              "Réglages…",
                                              "Comptes…",
                                              "Posição",
                                              "  Voltar ao padrão",
                                              "  -",
                                              "  Em cima, à esquerda",
                                              "  Em cima, no centro",
                                              "  Em cima, à direita",
                                              "  Lateral esquerda",
                                              "  Lateral direita",
                                              "Pause",
                                              "-",
                                              "Quitter"}));

  // The item carries the application icon, as a PNG in the theme folder it names; so do the windows.
  std::string icon_name, icon_dir;
  ASSERT_TRUE(eventually([&] { return !(icon_name = menu.item_text("IconName")).empty(); }, 30s));
  icon_dir = menu.item_text("IconThemePath");
  EXPECT_TRUE(icon_dir.starts_with((env.local() / "Nubix").string())) << icon_dir;
  EXPECT_EQ(test::read_file(fs::path(icon_dir) / (icon_name + ".png")).substr(1, 3), "PNG") << icon_dir << " " << icon_name;
  // xprop leaves out the largest size of a long property: the small ones are enough to tell.
  std::istringstream windows(capture("xdotool search --onlyvisible --name '^Nubix$' 2>/dev/null"));
  int windows_seen = 0;
  for (std::string id; windows >> id; ++windows_seen)
    EXPECT_TRUE(capture("xprop -id " + id + " _NET_WM_ICON 2>&1 | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\\n' ' '")
                    .starts_with("Icon (16 x 16) Icon (24 x 24) Icon (32 x 32) Icon (48 x 48) Icon (64 x 64)"))
        << "window " << id;
  EXPECT_GT(windows_seen, 0);

  // Setup ran to its end; the start lines are in the log, in order.
  ASSERT_TRUE(eventually([] { return log_text().find("update: off in this fork") != std::string::npos; }, 30s))
      << log_text();
  const std::string log = log_text();
  const size_t pet = log.find("desktop Nubix: poll\n");
  const size_t started = log.find("--- Nubix 0.5.9 started ---\n");
  const size_t update = log.find("update: off in this fork (upstream releases would replace it)\n");
  EXPECT_NE(pet, std::string::npos) << log;
  EXPECT_NE(started, std::string::npos) << log;
  EXPECT_LT(pet, started);
  EXPECT_LT(started, update);
  // The hook program of this build was copied into the local product folder's bin folder.
  EXPECT_TRUE(fs::exists(env.local() / "Nubix/bin/nubix-hook")) << log;
  EXPECT_EQ(test::read_file(env.local() / "Nubix/bin/nubix-hook"),
            test::read_file(std::string(std::getenv("NUBIX_BINARY_DIR")) + "/hook/nubix-hook"));

  // A position item moves the island and saves the side.
  ASSERT_TRUE(menu.click("Em cima, à esquerda"));
  EXPECT_TRUE(eventually(
      [&] {
        return test::read_file(env.roaming() / "Nubix/settings.json").find("\"side\": \"left\"") != std::string::npos;
      },
      10s))
      << test::read_file(env.roaming() / "Nubix/settings.json");

  EXPECT_FALSE(hub_on_screen());
  ASSERT_TRUE(menu.click("Ouvrir Nubix"));
  EXPECT_TRUE(eventually(hub_on_screen, 10s)) << "the hub was not shown";

  ASSERT_TRUE(menu.click("Quitter"));
  EXPECT_EQ(wait_exit(nubix.pid, 30s), std::optional<int>(0));
  nubix.ended = true;
  EXPECT_FALSE(fs::exists(env.runtime() / ("bravik-" + std::to_string(::getuid())))) << "the hook pipe was left behind";
}

TEST(NubixSetup, StartsWithoutASessionBus) {
  test::TempEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (env.root() / "no-bus").string());
  Running nubix{spawn({test::nubix_program()})};
  ASSERT_GT(nubix.pid, 0);
  EXPECT_TRUE(eventually([] { return log_text().find("update: off in this fork") != std::string::npos; }, 30s))
      << log_text();
  EXPECT_NE(log_text().find("--- Nubix 0.5.9 started ---"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(waitpid(nubix.pid, nullptr, WNOHANG), 0) << "the program ended without a session bus";
  // Not started at login: the hub opens at launch.
  EXPECT_TRUE(eventually(hub_on_screen, 10s));
}

}  // namespace
