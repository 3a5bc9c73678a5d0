// The tray icon on a private session bus under Xvfb, with and without a tray host: without one it
// puts nothing of its own on the screen (no status-icon window, nothing added to the icon theme)
// however often its image changes, and it registers with a host that appears later, and again with
// one that comes back after it went.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "platform/tray.h"
#include "tests/support/gtk_loop.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"
#include "tests/support/tray_host.h"

namespace {

using namespace std::chrono_literals;

// Runs `work` on GTK's thread and waits for it.
template <typename F>
auto on_gtk(F work) {
  using R = decltype(work());
  struct Job {
    F work;
    std::promise<R> done;
  };
  auto job = std::make_unique<Job>(Job{std::move(work), {}});
  auto result = job->done.get_future();
  g_idle_add(+[](gpointer p) -> gboolean {
    auto* job = static_cast<Job*>(p);
    if constexpr (std::is_void_v<R>) {
      job->work();
      job->done.set_value();
    } else {
      job->done.set_value(job->work());
    }
    return G_SOURCE_REMOVE;
  }, job.get());
  result.wait();
  return result.get();
}

platform::TrayImage square(uint8_t shade) {
  platform::TrayImage image{16, 16, {}};
  image.rgba.assign(16 * 16 * 4, shade);
  return image;
}

platform::TraySpec spec(const std::filesystem::path& dir) {
  platform::TraySpec s;
  s.id = "bravik";
  s.tooltip = "Nubix";
  s.menu = {{platform::TrayEntry::Kind::item, "open", "Open Nubix", {}}, {platform::TrayEntry::Kind::item, "quit", "Quit", {}}};
  s.image = square(0x80);
  s.image_dir = dir;
  return s;
}

unsigned toplevels() {
  GList* list = gtk_window_list_toplevels();
  const unsigned n = g_list_length(list);
  g_list_free(list);
  return n;
}

bool icon_theme_searches(const std::filesystem::path& dir) {
  gchar** path = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &n);
  bool found = false;
  for (gint i = 0; i < n; ++i) found = found || dir == path[i];
  g_strfreev(path);
  return found;
}

class TrayGui : public ::testing::Test {
 protected:
  void TearDown() override {
    on_gtk([&] { tray.reset(); });
  }
  test::TempEnv env;
  test::GtkLoop loop;
  std::unique_ptr<platform::Tray> tray;
};

TEST_F(TrayGui, WithoutAHostNothingOfItsOwnShowsHoweverOftenTheImageChanges) {
  const auto dir = env.local() / "tray";
  std::string error;
  on_gtk([&] {
    auto made = platform::Tray::create(spec(dir));
    if (made) tray = std::move(*made);
    else error = made.error();
  });
  ASSERT_TRUE(tray) << error;
  // Its menu's own windows are there from the start.
  const unsigned before = on_gtk(toplevels);
  // A status icon of the tray's own (what the library shows while no host answers) would be a
  // window of this process within a moment of the start, and would add the image folder to the
  // icon theme each time the image changed.
  for (uint8_t shade : {0x10, 0x40, 0xc0}) {
    on_gtk([&] { ASSERT_TRUE(tray->set_image(square(shade))); });
    EXPECT_FALSE(test::eventually([&] { return on_gtk(toplevels) != before; }, 700ms, 20ms))
        << "a status icon of the tray's own appeared";
  }
  EXPECT_FALSE(on_gtk([&] { return icon_theme_searches(dir); }));
  EXPECT_FALSE(on_gtk([&] { return tray->shown(); }));
}

TEST_F(TrayGui, RegistersWithAHostThatAppearsLaterAndWithOneThatCameBack) {
  on_gtk([&] {
    auto made = platform::Tray::create(spec(env.local() / "tray"));
    if (made) tray = std::move(*made);
  });
  ASSERT_TRUE(tray);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "the host came back" : "a host appeared");
    test::StandInTrayHost host;
    ASSERT_TRUE(host.ready());
    auto item = host.wait_for_item(30s);
    ASSERT_TRUE(item) << "the tray icon never registered";
    EXPECT_TRUE(item->path.ends_with("/bravik")) << item->path;
    EXPECT_TRUE(test::eventually([&] { return on_gtk([&] { return tray->shown(); }); }, 30s));
    test::TrayMenuClient menu(*item);
    EXPECT_EQ(menu.layout(), (std::vector<std::string>{"Open Nubix", "Quit"}));
  }
  // The host went: the icon is shown nowhere, and nothing of its own stands in.
  EXPECT_TRUE(test::eventually([&] { return !on_gtk([&] { return tray->shown(); }); }, 30s));
}

}  // namespace
