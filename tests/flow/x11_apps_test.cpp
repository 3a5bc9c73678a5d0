// The application in front and the running applications on a private Xvfb display with openbox
// (tests/support/run-with-window-manager). The applications are copies of one tiny X program
// (flow_test_window) under the names of real ones, so /proc/<pid>/exe names them.
#include <gtest/gtest.h>

#include "tests/support/x11_props.h"
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "app/flow/os_windows.h"
#include "platform/top_windows.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

// The test's own X connection: reads the window manager's client list and makes windows of this
// process (which stands for Nubix itself).
class Display {
 public:
  Display() : c_(xcb_connect(nullptr, nullptr)) { root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }
  ~Display() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }

  std::vector<uint32_t> client_list() {
    return test::x11_property32(c_, root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  }

  uint32_t own_window(const std::string& title) {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 10, 10, 120, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.size(),
                        title.data());
    const uint32_t pid = static_cast<uint32_t>(getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c_, w);
    xcb_flush(c_);
    return w;
  }

  void forget_active_window() {
    xcb_delete_property(c_, root_, atom("_NET_ACTIVE_WINDOW"));
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

// One running copy of the test program under a chosen file name, with its windows managed.
struct App {
  test::Running process;
  std::vector<uint32_t> windows;
};

class RunningApps : public ::testing::Test {
 protected:
  std::unique_ptr<App> start(const std::string& file_name, const std::vector<std::string>& args) {
    const char* program = std::getenv("FLOW_TEST_WINDOW");
    if (!program) return nullptr;
    const fs::path dir = env_.root() / ("bin-" + std::to_string(++count_));
    fs::create_directories(dir);
    const fs::path copy = dir / file_name;
    fs::copy_file(program, copy);
    const fs::path ready = dir / "ready";
    std::vector<std::string> argv = {copy.string(), ready.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto app = std::make_unique<App>();
    app->process.pid = test::spawn(argv);
    if (app->process.pid <= 0) return nullptr;
    if (!test::eventually([&] { return fs::exists(ready); })) return nullptr;
    std::istringstream ids(test::read_file(ready));
    for (uint32_t id; ids >> id;) app->windows.push_back(id);
    const bool managed = test::eventually([&] {
      const auto list = display_.client_list();
      return std::all_of(app->windows.begin(), app->windows.end(),
                         [&](uint32_t w) { return std::find(list.begin(), list.end(), w) != list.end(); });
    });
    return managed ? std::move(app) : nullptr;
  }

  void SetUp() override { ASSERT_TRUE(display_.ok()); }

  test::TempEnv env_;
  Display display_;
  int count_ = 0;
};

std::vector<std::string> ids_of(const std::vector<RunningApp>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.id);
  return out;
}

TEST_F(RunningApps, TheApplicationInFrontIsNamedByItsExecutable) {
  auto outlook = start("OUTLOOK.EXE", {"Inbox"});
  auto word = start("WINWORD", {"Document1"});
  auto notepad = start("notepad", {"Untitled - Notepad"});
  ASSERT_TRUE(outlook && word && notepad);

  struct Case {
    const App* app;
    const char* json;
  } cases[] = {{outlook.get(), R"({"id":"outlook","name":"Outlook"})"},
               {word.get(), R"({"id":"winword","name":"WINWORD"})"},
               {notepad.get(), R"({"id":"notepad","name":"Notepad"})"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::bring_window_to_front(c.app->windows[0]));
    auto app = foreground_app();
    ASSERT_TRUE(app) << c.json;
    EXPECT_EQ(running_app_json(*app).dump(), c.json);
  }

  // Without the window manager's word the focused window answers.
  ASSERT_TRUE(platform::bring_window_to_front(word->windows[0]));
  display_.forget_active_window();
  EXPECT_EQ(platform::foreground_window(), word->windows[0]);
  EXPECT_EQ(foreground_app(), (RunningApp{"winword", "WINWORD"}));

  // This program's own window is never an application.
  const uint32_t own = display_.own_window("Nubix itself");
  ASSERT_TRUE(test::eventually([&] {
    const auto list = display_.client_list();
    return std::find(list.begin(), list.end(), own) != list.end();
  }));
  ASSERT_TRUE(platform::bring_window_to_front(own));
  EXPECT_EQ(platform::foreground_window(), own);
  EXPECT_FALSE(foreground_app());
  EXPECT_FALSE(window_app(own));
}

TEST_F(RunningApps, EachApplicationWithATitledWindowIsListedOnceTopFirst) {
  // Other names than the test above uses, so windows it left closing cannot disturb the order.
  auto gedit = start("gedit", {"first note", "second note"});
  auto shell = start("gnome-shell", {"Activities"});
  auto untitled = start("untitledapp", {"-"});
  auto quiet = start("thunderbird", {"--no-pid", "Mail"});  // says no pid: the X server's word counts
  auto outlook = start("olk", {"Calendar"});
  ASSERT_TRUE(gedit && shell && untitled && quiet && outlook);
  const uint32_t own = display_.own_window("Nubix settings");
  ASSERT_TRUE(test::eventually([&] {
    const auto list = display_.client_list();
    return std::find(list.begin(), list.end(), own) != list.end();
  }));
  const std::string own_id = app_from_image_path(fs::read_symlink("/proc/self/exe"))->id;

  // Stacking order, top first: the latest mapped window is on top; gedit's second window sits
  // above its first, and gedit shows once, where its topmost window is.
  auto listed = [&] {
    std::vector<RunningApp> out;
    for (const RunningApp& a : list_running_apps())
      if (a.id == "gedit" || a.id == "gnome-shell" || a.id == "untitledapp" || a.id == "thunderbird" ||
          a.id == "olk" || a.id == own_id)
        out.push_back(a);
    return out;
  };
  const std::vector<RunningApp> apps = listed();
  EXPECT_EQ(apps, (std::vector<RunningApp>{{"olk", "Outlook (new)"}, {"thunderbird", "Thunderbird"}, {"gedit", "Gedit"}}));

  // Raising the first gedit window moves gedit to the front.
  ASSERT_TRUE(platform::bring_window_to_front(gedit->windows[0]));
  EXPECT_TRUE(test::eventually([&] { return ids_of(listed()).front() == "gedit"; }));
}

}  // namespace
