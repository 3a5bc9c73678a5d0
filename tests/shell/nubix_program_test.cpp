// The real nubix program under Xvfb: it opens its windows, a second start hands over --page and
// ends with 0, the running instance shows the hub, child processes lose ELECTRON_RUN_AS_NODE, and
// the former product's folders come over at start even without a session bus; end signals run the
// orderly shutdown, and a start during a shutdown becomes the next instance; after a start that
// found a software GL renderer the program runs without GL of its own, and every start, a forced
// one too, records the renderer; WebKit's helpers load flite's voice first; once started, the
// program hands back the pages only its start used.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/foundation/paths.h"
#include "platform/hook_pipe.h"
#include "platform/web_acceleration.h"
#include "tests/agents/hook_client.h"
#include "tests/support/proc.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using test::capture, test::Running, test::spawn, test::wait_exit;
// Most checks here start X programs: a 100 ms pace.
constexpr auto& eventually = test::eventually_slowly;

// "WxH" of every mapped window titled "Nubix".
std::multiset<std::string> visible_nubix_windows() {
  std::multiset<std::string> sizes;
  std::istringstream ids(capture("xdotool search --onlyvisible --name '^Nubix$' 2>/dev/null"));
  for (std::string id; ids >> id;) {
    std::string geo = capture("xdotool getwindowgeometry " + id + " 2>/dev/null");
    auto at = geo.find("Geometry: ");
    if (at != std::string::npos) sizes.insert(geo.substr(at + 10, geo.find('\n', at) - at - 10));
  }
  return sizes;
}

TEST(NubixProgram, OpensItsWindowsAndTakesOverASecondStart) {
  test::TempEnv env;
  // Started at login, so the hub does not open at launch.
  Running primary{spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(primary.pid, 0);

  // Island (placed expanded), pet and pill are on the X screen; the hub exists hidden.
  ASSERT_TRUE(eventually(
      [] {
        auto w = visible_nubix_windows();
        return w.size() == 3 && w.contains("120x120") && w.contains("520x170") && !w.contains("1100x720");
      },
      30s));
  EXPECT_FALSE(visible_nubix_windows().contains("1100x720"));

  pid_t second = spawn({test::nubix_program(), "--page", "phone"});
  EXPECT_EQ(wait_exit(second, 15s), 0);
  EXPECT_TRUE(eventually([] { return visible_nubix_windows().contains("1100x720"); }, 30s)) << "the hub was not shown";
  EXPECT_EQ(waitpid(primary.pid, nullptr, WNOHANG), 0) << "the first instance ended";

  // The uninstall switch runs alone: it neither starts nor contacts an instance.
  std::string out = capture(test::nubix_program() + " --uninstall-hooks; echo rc=$?");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  EXPECT_EQ(out, "rc=0\n") << out;
}

TEST(NubixProgram, ChildProcessesDoNotInheritElectronRunAsNode) {
  test::TempEnv env;
  env.set("ELECTRON_RUN_AS_NODE", "1");
  Running primary{spawn({test::nubix_program()})};
  ASSERT_GT(primary.pid, 0);
  std::vector<pid_t> kids;
  ASSERT_TRUE(eventually([&] {
    kids = test::children_of(primary.pid);
    return std::ranges::any_of(kids, [](pid_t kid) {
      return test::read_file("/proc/" + std::to_string(kid) + "/comm").starts_with("WebKitWebProces");
    });
  }, 30s)) << "no web process started";
  for (pid_t kid : kids) {
    std::string environ_text = test::read_file("/proc/" + std::to_string(kid) + "/environ");
    // A short-lived child (the GL renderer probe) may have ended since it was listed.
    if (environ_text.empty() && test::process_ended(kid, 0ms)) continue;
    EXPECT_EQ(environ_text.find("ELECTRON_RUN_AS_NODE"), std::string::npos) << "child " << kid;
    EXPECT_NE(environ_text.find("LOCALAPPDATA"), std::string::npos) << "child " << kid << " environment unreadable";
  }
}

// The most memory a process ever held (VmHWM), in kB; 0 when it cannot be read.
long peak_kb(pid_t pid) {
  std::istringstream status(test::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// Product files that are no files: FIFOs (which held the start for good) and links to /dev/zero
// (read until memory ran out). The start goes on with the defaults and stays small.
TEST(NubixProgram, StartsWithFifosAndEndlessDevicesForItsFiles) {
  test::TempEnv env;
  const auto roaming = env.roaming() / "Nubix", local = env.local() / "Nubix";
  std::filesystem::create_directories(roaming);
  std::filesystem::create_directories(local / "Flow");
  for (const auto& fifo : {roaming / "settings.json", roaming / "whatsapp.json", local / "recap.json"})
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  for (const char* name : {"history.json", "stats.json", "prefs.json"})
    std::filesystem::create_symlink("/dev/zero", local / "Flow" / name);

  Running primary{spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(primary.pid, 0);
  ASSERT_TRUE(eventually([] { return visible_nubix_windows().size() == 3; }, 60s)) << "the start did not get through";
  const std::string log = test::read_file(local / "nubix.log");
  EXPECT_NE(log.find("can't read " + (roaming / "settings.json").string() + ": not a usable file — using the defaults"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("flow: history.json is not a usable file; its default is used"), std::string::npos) << log;
  EXPECT_LT(peak_kb(primary.pid), 600 * 1024);
  EXPECT_TRUE(std::filesystem::is_fifo(roaming / "settings.json"));
}

TEST(NubixProgram, BringsTheFormerFoldersOverAtStartWithoutASessionBus) {
  test::TempEnv env;
  // No session bus: the keyring part of the move fails and must not hold up the windows.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (env.root() / "no-bus").string());
  const auto former = env.roaming() / "Bravik";
  const auto current = env.roaming() / "Nubix";
  test::write_file(former / "sounds" / "ding.wav", "RIFF-ding");
  test::write_file(former / "whatsapp.json", "{\"from\":\"bravik\"}");
  test::write_file(current / "whatsapp.json", "{\"from\":\"nubix\"}");

  Running primary{spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(primary.pid, 0);
  ASSERT_TRUE(eventually([] { return !visible_nubix_windows().empty(); }, 30s)) << "no window is up";

  EXPECT_EQ(test::read_file(current / "sounds" / "ding.wav"), "RIFF-ding");
  EXPECT_EQ(test::read_file(current / "whatsapp.json"), "{\"from\":\"nubix\"}");
  EXPECT_EQ(test::read_file(former / "whatsapp.json"), "{\"from\":\"bravik\"}");
  EXPECT_FALSE(std::filesystem::exists(former / "sounds"));
  const auto log = env.local() / "Nubix" / "nubix.log";
  EXPECT_TRUE(eventually([&] { return test::read_file(log).find("rebrand: ") != std::string::npos; }, 30s))
      << test::read_file(log);
}

// One hook line through the running program's socket; returns once the server closed it.
void send_hook(const std::string& line) {
  test::HookClient client(platform::hook_pipe_path());
  client.send(line + "\n");
  client.finish_writing();
  client.read_all();
}

bool serving() { return test::HookClient(platform::hook_pipe_path()).connected(); }

std::string nubix_log() { return test::read_file(local_data_dir() / "nubix.log"); }

// SIGTERM (logout, `kill`), SIGINT (Ctrl+C) and SIGHUP (a closed terminal) end the program with the
// orderly shutdown: exit code 0, the hook socket removed, the weekly recap flushed.
TEST(NubixProgram, EndSignalsRunTheOrderlyShutdown) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    test::TempEnv env;
    Running primary{spawn({test::nubix_program(), "--autostart"})};
    ASSERT_GT(primary.pid, 0);
    ASSERT_TRUE(eventually(serving, 60s)) << nubix_log();

    // A turn whose save fails stays in memory until the shutdown's flush.
    const auto blocker = local_data_dir() / ("recap.json.bravik-" + std::to_string(primary.pid) + "-0");
    std::filesystem::create_directories(blocker / "x");
    const std::string tail = R"(,"session_id":"s","cwd":"/home/me/shop","bravik_agent":"codex"})";
    send_hook(R"({"hook_event_name":"UserPromptSubmit")" + tail);
    send_hook(R"({"hook_event_name":"Stop")" + tail);
    ASSERT_TRUE(test::eventually([] { return nubix_log().find("could not save the weekly recap history") !=
                                             std::string::npos; }));
    std::filesystem::remove_all(blocker);

    ASSERT_EQ(::kill(primary.pid, sig), 0);
    EXPECT_EQ(wait_exit(primary.pid, 15s), 0);
    primary.ended = true;
    EXPECT_FALSE(std::filesystem::exists(platform::hook_pipe_path()));
    const std::string recap = test::read_file(local_data_dir() / "recap.json");
    EXPECT_NE(recap.find(R"("agent":"agent_codex","project":"shop")"), std::string::npos) << recap;
  }
}

// A start while the running instance shuts down is not handed to the ending instance (which would
// swallow it): it waits for the name to come free and becomes the running instance with its socket.
TEST(NubixProgram, AStartDuringAShutdownBecomesTheNextInstance) {
  test::TempEnv env;
  Running first{spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(eventually(serving, 60s)) << nubix_log();

  ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
  std::this_thread::sleep_for(300ms);  // the user starts Nubix again a moment after quitting
  Running second{spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(wait_exit(first.pid, 15s), 0);
  first.ended = true;

  ASSERT_TRUE(eventually(serving, 60s)) << "no instance serves hooks after the restart\n" << nubix_log();
  EXPECT_EQ(waitpid(second.pid, nullptr, WNOHANG), 0) << "the new start ended instead of taking over";
}

// Whether the process maps a file whose path contains `part`.
bool maps(pid_t pid, const std::string& part) {
  return test::read_file("/proc/" + std::to_string(pid) + "/maps").find(part) != std::string::npos;
}

// The top strip of the screen, where the island shows at start, holds a pixel of the drawn island:
// neither black nor white (the bare root window of the test's X server is a black and white weave).
bool island_on_screen() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const int width = DisplayWidth(display, DefaultScreen(display));
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, width, 200, AllPlanes, ZPixmap);
  bool found = false;
  for (int y = 0; image && y < 200 && !found; ++y)
    for (int x = 0; x < width && !found; ++x) {
      const unsigned long p = XGetPixel(image, x, y) & 0xFFFFFF;
      found = p != 0 && p != 0xFFFFFF;
    }
  if (image) XDestroyImage(image);
  XCloseDisplay(display);
  return found;
}

// GTK programs leave the GL visuals they found on the root window, and later ones on that display
// then skip looking for GL: forgotten, the next start behaves as the first GTK program of a login.
void forget_gl_visuals() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, "GDK_VISUALS", False));
  XSync(display, False);
  XCloseDisplay(display);
}

// The web process of a running nubix, once it has loaded `library`.
pid_t web_process_mapping(pid_t nubix, const std::string& library) {
  pid_t web = -1;
  eventually([&] {
    for (pid_t kid : test::children_of(nubix))
      if (test::read_file("/proc/" + std::to_string(kid) + "/comm").starts_with("WebKitWebProces")) web = kid;
    return web > 0 && maps(web, library);
  }, 30s);
  return web;
}

// WebKit's helper processes start with flite's voice loaded first, the very file nubix loaded, and
// then our library for the network process.
TEST(NubixProgram, WebKitsHelpersStartWithFlitesVoiceFirstAndOurLibraryNext) {
  test::TempEnv env;
  Running nubix{spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(nubix.pid, 0);
  ASSERT_TRUE(eventually(serving, 60s)) << nubix_log();
  // The file as mapped (the name the loader went by is a link to it).
  std::string voice;
  std::istringstream maps_text(test::read_file("/proc/" + std::to_string(nubix.pid) + "/maps"));
  for (std::string line; std::getline(maps_text, line) && voice.empty();)
    if (line.find("/libflite_cmu_time_awb.so") != std::string::npos) voice = line.substr(line.find('/'));
  if (voice.empty()) GTEST_SKIP() << "this WebKit links no flite voice";
  const std::string library =
      std::filesystem::canonical(std::filesystem::path(test::nubix_program()).parent_path() / "nubix-helper-pages.so").string();
  std::set<std::string> helpers;
  for (const auto& [kid, name] : test::webkit_helpers_of(nubix.pid)) {
    helpers.insert(name);
    const std::string environment = test::environment_of(kid);
    const auto at = environment.find("\nLD_PRELOAD=");
    ASSERT_NE(at, std::string::npos) << name << ": " << environment;
    const auto value = at + std::string_view("\nLD_PRELOAD=").size();
    const std::string preload = environment.substr(value, environment.find('\n', value) - value);
    std::vector<std::string> files;
    std::istringstream words(preload);
    for (std::string word; words >> word;) {
      std::error_code ec;
      files.push_back(std::filesystem::canonical(word, ec).string());
    }
    EXPECT_EQ(files, (std::vector<std::string>{voice, library})) << name << " preloads " << preload;
    EXPECT_TRUE(maps(kid, voice)) << name;
    EXPECT_TRUE(maps(kid, library)) << name;
  }
  EXPECT_EQ(helpers, (std::set<std::string>{"WebKitNetworkPr", "WebKitWebProces"}));
}

// With Mesa's software renderer nubix loads no GL driver of its own (Mesa's, with libLLVM; neither
// through EGL nor through GTK's GLX), from the very first start, while its web process still draws
// with GL (EGL; GTK there is kept from GL too, so it takes the driver once) and the island reaches
// the screen.
// The renderer found is kept for the next start, which then goes by it without waiting for the
// probe. Forced acceleration still gives nubix GL (the pages are handed over as GPU buffers).
TEST(NubixProgram, WithASoftwareRendererNubixLoadsNoGlDriverOfItsOwn) {
  test::TempEnv env;
  const auto record = local_data_dir() / "webkit" / "gl-renderer";
  std::string renderer;
  // Once set up, a start is ended the way the user ends it.
  const auto end_in_order = [](Running& running) {
    ASSERT_TRUE(eventually(serving, 60s)) << nubix_log();
    ASSERT_EQ(::kill(running.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(running.pid, 15s), 0);
    running.ended = true;
  };
  const auto start_and_check = [&](const std::string& because) {
    forget_gl_visuals();
    Running running{spawn({test::nubix_program(), "--autostart"})};
    ASSERT_GT(running.pid, 0);
    ASSERT_TRUE(eventually(island_on_screen, 30s)) << nubix_log();
    ASSERT_TRUE(eventually([&] { return !(renderer = test::read_file(record)).empty(); }, 30s)) << nubix_log();
    EXPECT_EQ(renderer.find("llvmpipe"), 0u) << "this test needs Mesa's software renderer: " << renderer;
    const std::string log = nubix_log();
    EXPECT_NE(log.find("web views: hardware acceleration never (GL renderer: " +
                       renderer.substr(0, renderer.find('\n')) + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("web views: no GL in this process (" + because + ")"), std::string::npos) << log;
    const pid_t web = web_process_mapping(running.pid, "libEGL_mesa");
    EXPECT_GT(web, 0) << "the web process took no GL";
    for (const char* library : {"libEGL_mesa", "libGLX_mesa", "libLLVM"})
      EXPECT_FALSE(maps(running.pid, library)) << library;
    EXPECT_FALSE(maps(web, "libGLX_mesa")) << "GTK in the web process loaded the driver through GLX";
    end_in_order(running);
  };
  start_and_check("this start found a software renderer");
  const std::string first_found = renderer;
  start_and_check("the last start found a software renderer");
  EXPECT_EQ(renderer, first_found);

  // A start goes by the record without waiting for its probe, whose answer then brings the record
  // up to date for the next start (here the machine's GPU was replaced by a software renderer).
  test::write_file(record, "Test GPU 3000\n");
  {
    Running running{spawn({test::nubix_program(), "--autostart"})};
    ASSERT_GT(running.pid, 0);
    EXPECT_TRUE(eventually([] {
      return nubix_log().find("web views: hardware acceleration on demand (GL renderer: Test GPU 3000)") !=
             std::string::npos;
    }, 30s)) << nubix_log();
    EXPECT_TRUE(eventually([&] { return test::read_file(record) == first_found; }, 30s)) << test::read_file(record);
    end_in_order(running);
  }

  const auto without_gl_lines = [] {
    const std::string log = nubix_log();
    size_t count = 0;
    for (size_t at = log.find("no GL in this process"); at != std::string::npos;
         at = log.find("no GL in this process", at + 1))
      ++count;
    return count;
  };
  const size_t before = without_gl_lines();
  forget_gl_visuals();
  ::setenv(platform::kWebAccelerationVariable, "on-demand", 1);
  Running forced{spawn({test::nubix_program(), "--autostart"})};
  ::unsetenv(platform::kWebAccelerationVariable);
  ASSERT_GT(forced.pid, 0);
  ASSERT_TRUE(eventually([] {
    return nubix_log().find("web views: hardware acceleration on demand (NUBIX_WEBVIEW_ACCELERATION)") !=
           std::string::npos;
  }, 30s)) << nubix_log();
  EXPECT_EQ(without_gl_lines(), before) << nubix_log();
  EXPECT_TRUE(eventually([&] { return maps(forced.pid, "libEGL_mesa") && maps(forced.pid, "libGLX_mesa"); }, 30s))
      << "neither WebKit nor GTK took GL here";
}

// A start that forces the acceleration asks nothing of the renderer, yet its probe (started once the
// setup has begun) still leaves its answer for the next start. A link planted beside the record is
// not written through.
TEST(NubixProgram, AForcedStartWithoutARecordStillRecordsTheRenderer) {
  test::TempEnv env;
  const auto record = local_data_dir() / "webkit" / "gl-renderer";
  std::filesystem::create_directories(record.parent_path());
  const auto victim = env.root() / "victim";
  test::write_file(victim, "kept");
  std::filesystem::create_symlink(victim, record.string() + ".new");
  ::setenv(platform::kWebAccelerationVariable, "on-demand", 1);
  Running running{spawn({test::nubix_program(), "--autostart"})};
  ::unsetenv(platform::kWebAccelerationVariable);
  ASSERT_GT(running.pid, 0);
  EXPECT_TRUE(eventually([&] { return !test::read_file(record).empty(); }, 30s)) << nubix_log();
  EXPECT_EQ(test::read_file(victim), "kept");
  EXPECT_FALSE(std::filesystem::is_symlink(record));
}

// The web process watches its pages' script garbage: once its anonymous memory has grown past what
// the last full collection left (1 MB here, looked at every second; 4 MB every 30 s for users), it
// runs one, and nubix logs the memory before and after, with what the C heap handed back at the
// look after it. The hub, open at launch, draws all the time. It also runs one as soon as the start
// is over, however little the process has grown by then, and looks again a few seconds later.
TEST(NubixProgram, TheWebProcessCollectsItsScriptGarbageOnceItGrewAndAfterTheStart) {
  // The collection after the start comes once: a second report is the margin's.
  struct Case {
    const char* check_s;
    const char* growth_mb;
    size_t reports;
    const char* why;
  } cases[] = {{"1", "1", 2, "grown past the margin"},
               {"3600", "1000000", 1, "the start is over (the margin is never reached, the round look never comes)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::TempEnv env;
    env.set("NUBIX_WEB_GARBAGE_CHECK_S", c.check_s);
    env.set("NUBIX_WEB_GARBAGE_GROWTH_MB", c.growth_mb);
    Running running{spawn({test::nubix_program()})};
    ASSERT_GT(running.pid, 0);
    const std::string line = "memory: script garbage collected in the web process: anonymous memory ";
    const auto reports = [&] {
      const std::string log = nubix_log();
      size_t count = 0;
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
      return count;
    };
    ASSERT_TRUE(eventually([&] { return reports() >= c.reports; }, 120s)) << nubix_log();
    const std::string log = nubix_log();
    const std::string report = log.substr(log.find(line) + line.size());
    EXPECT_NE(report.find(" MB to "), std::string::npos) << report;
    EXPECT_NE(report.find(" MB (the C heap handed back "), std::string::npos) << report;
  }
}

// Some seconds after the setup, nubix and its web and network processes hand back the file pages
// only their start used, and everything goes on: the island stays on the screen, hooks are served,
// and the hub, asked for by a second start, opens.
TEST(NubixProgram, HandsBackItsStartPagesAndGoesOn) {
  test::TempEnv env;
  Running running{spawn({test::nubix_program(), "--autostart"})};
  ASSERT_GT(running.pid, 0);
  ASSERT_TRUE(eventually(serving, 60s)) << nubix_log();
  const pid_t web = web_process_mapping(running.pid, "nubix-web-extension.so");
  ASSERT_GT(web, 0) << "the web process did not load the extension";
  pid_t network = -1;
  ASSERT_TRUE(eventually([&] {
    for (const auto& [kid, name] : test::webkit_helpers_of(running.pid))
      if (name == "WebKitNetworkPr") network = kid;
    return network > 0 && maps(network, "nubix-helper-pages.so");
  }, 30s)) << "the network process has not our library";
  ASSERT_TRUE(eventually([] {
    const std::string log = nubix_log();
    return log.find("memory: start-up pages handed back in nubix: PSS ") != std::string::npos &&
           log.find("memory: start-up pages handed back in the web process: PSS ") != std::string::npos &&
           log.find("memory: start-up pages handed back in the network process: PSS ") != std::string::npos;
  }, 60s)) << nubix_log();
  EXPECT_EQ(nubix_log().find("kept its start-up pages"), std::string::npos) << nubix_log();

  EXPECT_TRUE(island_on_screen());
  EXPECT_TRUE(serving());
  pid_t second = spawn({test::nubix_program(), "--page", "phone"});
  EXPECT_EQ(wait_exit(second, 15s), 0);
  EXPECT_TRUE(eventually([] { return visible_nubix_windows().contains("1100x720"); }, 30s)) << "the hub was not shown";
  EXPECT_TRUE(maps(web, "nubix-web-extension.so")) << "the web process was replaced";
  EXPECT_TRUE(maps(network, "nubix-helper-pages.so")) << "the network process was replaced";
  EXPECT_EQ(waitpid(running.pid, nullptr, WNOHANG), 0) << "nubix ended";
}

}  // namespace
