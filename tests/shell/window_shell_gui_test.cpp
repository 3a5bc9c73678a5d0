// The real window shell under Xvfb: WebKit views on app://local/, the command road with every kind
// of answer, events into the page, and the refusal of every other origin; what the start puts in
// the environment for WebKit's helper processes reaches them and no later child.
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <link.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "app/shell/app_context.h"
#include "app/shell/assets.h"
#include "app/shell/island_host.h"
#include "app/foundation/json.h"
#include "platform/web_acceleration.h"
#include "platform/web_helpers.h"
#include "platform/window_shell.h"
#include "shell_test_assets.h"
#include "tests/island_page/x11_probe.h"
#include "tests/support/proc.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using platform::CommandCall;
using platform::CommandReply;
using platform::ReplyFn;
using platform::WindowShell;

struct Call {
  std::string label, command;
  Json args;
};

// A shell over the test pages; every call is recorded and then answered by `answer`.
struct Host {
  test::TempEnv env;
  AppContext ctx = generate_app_context(shell_test_assets());
  std::vector<Call> calls;
  std::function<void(const CommandCall&, ReplyFn&)> answer;
  std::unique_ptr<WindowShell> shell;
  // What the shell logs; shared, so a test can still read it after the host went.
  std::shared_ptr<std::vector<std::string>> logged = std::make_shared<std::vector<std::string>>();

  Host() {
    platform::ShellOptions o;
    o.log = [logged = logged](std::string_view text) { logged->emplace_back(text); };
    o.assets = [this](std::string_view path) { return serve_asset(*ctx.assets, ctx.csp, path); };
    o.on_command = [this](CommandCall call, ReplyFn reply) {
      calls.push_back({call.label, call.command, Json::parse(call.args_json)});
      answer(call, reply);
    };
    o.data_dir = env.local() / "Nubix";
    auto s = WindowShell::create(std::move(o));
    if (!s) throw std::runtime_error(s.error());
    shell = std::move(*s);
  }

  platform::WindowSpec window(std::string label, std::string page) {
    platform::WindowSpec w;
    w.label = std::move(label);
    w.page = std::move(page);
    w.title = "probe";
    w.width = 400;
    w.height = 300;
    return w;
  }

  // Runs the loop until quit() or the deadline; returns the exit code (-1 on the deadline).
  int run(int seconds) {
    guint id = g_timeout_add_seconds(
        static_cast<guint>(seconds), [](gpointer p) { static_cast<WindowShell*>(p)->quit(-1); return G_SOURCE_REMOVE; },
        shell.get());
    int code = shell->run();
    if (code != -1) g_source_remove(id);
    return code;
  }

  std::vector<Call> named(std::string_view command) const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.command == command) out.push_back(c);
    return out;
  }
};

TEST(WindowShellGui, CommandsGetTheirAnswersAndEventsArrive) {
  Host host;
  const Json tricky = {{"text", "quote \" tag </script> \u2028 back \\ ünï"}, {"n", 15.5}, {"list", {1, nullptr}}};
  int pings = 0;
  host.answer = [&](const CommandCall& call, ReplyFn& reply) {
    if (call.command == "echo") return reply(CommandReply::value(call.args_json));
    if (call.command == "fail") return reply(CommandReply::error("boom: \"bad\" thing"));
    if (call.command == "bytes") return reply(CommandReply::binary(std::string("\x00\x01\xff\x7f", 4)));
    if (call.command == "empty-bytes") return reply(CommandReply::binary(""));
    if (call.command == "drop") return;
    if (call.command == "number") return reply(CommandReply::value("42"));  // never answered: the page must get "no reply"
    if (call.command == "ready") {
      reply(CommandReply::value("null"));
      // An event to this window only, and one to all windows.
      host.shell->emit(call.label, "ping", tricky.dump());
      return;
    }
    if (call.command == "got-ping") {
      reply(CommandReply::value("null"));
      if (++pings == 2) host.shell->quit(0);
      return;
    }
    reply(CommandReply::error("unexpected " + call.command));
  };
  ASSERT_TRUE(host.shell->create_window(host.window("alpha", "probe.html")));
  ASSERT_TRUE(host.shell->create_window(host.window("beta", "/probe.html")));
  ASSERT_EQ(host.run(30), 0) << "the pages did not finish";

  auto ready = host.named("ready");
  ASSERT_EQ(ready.size(), 2u);
  std::set<std::string> labels;
  for (const auto& r : ready) {
    labels.insert(r.label);
    const Json& results = r.args;
    EXPECT_EQ(nlohmann::json(results["echo"]), nlohmann::json({{"n", 1}, {"s", "quote \" tag </script> \u2028 back \\"}}));
    EXPECT_EQ(results["fail"], "boom: \"bad\" thing");
    EXPECT_EQ(results["bytes"], Json({0, 1, 255, 127}));
    EXPECT_EQ(results["emptyBytes"], 0);
    EXPECT_EQ(results["number"], 42);
    EXPECT_EQ(results["dropped"], "no reply");
  }
  EXPECT_EQ(labels, (std::set<std::string>{"alpha", "beta"}));
  EXPECT_EQ(host.named("fail")[0].args, nullptr);  // invoke without args sends null

  // Each window got the event sent to it, payload intact, and only that one.
  auto got = host.named("got-ping");
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> got_labels;
  for (const auto& g : got) {
    got_labels.insert(g.label);
    EXPECT_EQ(nlohmann::json(g.args), nlohmann::json(tricky));  // key order is the page's business
  }
  EXPECT_EQ(got_labels, labels);
}

// The file of flite's voice this process loaded (WebKit links it), or empty.
std::string loaded_voice() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        if (!name.ends_with("/libflite_cmu_time_awb.so.1")) return 0;
        *static_cast<std::string*>(out) = name;
        return 1;
      },
      &found);
  return found;
}

// In a process of its own (the variables go in before the process has threads): what is wrong,
// or nothing.
std::string helpers_environment_faults() {
  const std::string voice = loaded_voice();
  const std::string library = std::string(std::getenv("NUBIX_BINARY_DIR")) + "/app/nubix-helper-pages.so";
  const auto record = std::filesystem::temp_directory_path() / ("nubix-gl-record-" + std::to_string(::getpid()));
  platform::prepare_web_gl(record);
  std::filesystem::remove(record);
  // GTK kept from GL: the renderer is a software one (as under Xvfb) and nothing forces acceleration.
  const bool without_gl = std::getenv("GDK_GL") && std::string_view(std::getenv("GDK_GL")) == "disable";
  platform::prepare_web_helpers();
  Host host;
  host.answer = [&](const CommandCall& call, ReplyFn& reply) {
    reply(call.command.ends_with("bytes") ? CommandReply::binary("") : CommandReply::value("null"));
    if (call.command == "ready") host.shell->quit(0);
  };
  if (!host.shell->create_window(host.window("one", "probe.html"))) return "no window";
  if (host.run(30) != 0) return "the page did not finish";
  std::string faults;
  std::set<std::string> helpers;
  for (const auto& [kid, name] : test::webkit_helpers_of(::getpid())) {
    helpers.insert(name);
    const std::string environment = test::environment_of(kid);
    if (environment.find("\nLD_PRELOAD=" + voice + " " + library + "\n") == std::string::npos)
      faults += name + " started without the voice first and our library next: " + environment + "\n";
    if (without_gl && environment.find("\nGDK_GL=disable\n") == std::string::npos)
      faults += name + " started with GTK free to load GL: " + environment + "\n";
    if (name != "WebKitWebProces") continue;
    // The web process took its GL driver for WebKit's EGL display only, not for GTK's GLX as well.
    const std::string maps = test::read_file("/proc/" + std::to_string(kid) + "/maps");
    if (maps.find("libEGL_mesa") == std::string::npos) faults += "the web process has no EGL\n";
    if (without_gl && maps.find("libGLX_mesa") != std::string::npos) faults += "the web process loaded GLX\n";
  }
  if (helpers.size() != 2) faults += "found " + std::to_string(helpers.size()) + " of WebKit's two helpers\n";
  // A child the program starts from now on.
  const std::string later = test::capture("printf '<%s|%s>' \"${LD_PRELOAD-unset}\" \"${GDK_GL-unset}\"");
  if (later != (without_gl ? "<|>" : "<|unset>")) faults += "a later child has LD_PRELOAD|GDK_GL " + later + "\n";
  if (!without_gl) faults += "this test needs a software GL renderer (Mesa's llvmpipe)\n";
  return faults;
}

// What the program's start puts in the environment for WebKit's helper processes reaches them
// (flite's voice first, then our library for the network process; GTK kept from GL when the
// renderer is a software one, so the web process loads its GL driver once, for EGL) and no child
// started after them.
TEST(WindowShellGui, WebKitsHelpersGetTheStartsEnvironmentAndNoLaterChildInheritsIt) {
  if (loaded_voice().empty()) GTEST_SKIP() << "this WebKit links no flite voice";
  ASSERT_EQ(std::getenv("LD_PRELOAD"), nullptr) << "the test needs LD_PRELOAD unset";
  ASSERT_EQ(std::getenv("GDK_GL"), nullptr) << "the test needs GDK_GL unset";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string faults = helpers_environment_faults();
        std::fputs(faults.c_str(), stderr);
        std::_Exit(faults.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(WindowShellGui, EmitAllReachesEveryLoadedWindow) {
  Host host;
  int pings = 0;
  host.answer = [&](const CommandCall& call, ReplyFn& reply) {
    reply(call.command.ends_with("bytes") ? CommandReply::binary("") : CommandReply::value("null"));
    if (call.command == "ready" && host.named("ready").size() == 2) host.shell->emit_all("ping", "\"all\"");
    if (call.command == "got-ping" && ++pings == 2) host.shell->quit(0);
  };
  ASSERT_TRUE(host.shell->create_window(host.window("one", "probe.html")));
  ASSERT_TRUE(host.shell->create_window(host.window("two", "probe.html")));
  ASSERT_EQ(host.run(30), 0);
  for (const auto& g : host.named("got-ping")) EXPECT_EQ(g.args, "all");
}

// Once the start is over, nubix and the pages' process hand back the file pages only the start
// used; the pages keep working after it (what they use again comes back from the files).
TEST(WindowShellGui, StartPagesHandedBackAndThePagesKeepWorking) {
  Host host;
  bool released = false;
  int pings = 0;
  host.answer = [&](const CommandCall& call, ReplyFn& reply) {
    reply(call.command.ends_with("bytes") ? CommandReply::binary("") : CommandReply::value("null"));
    if (call.command == "ready" && host.named("ready").size() == 2 && !released) {
      released = true;
      host.shell->release_start_pages();
      // The web process reports back in its own time: wait for its line, then talk to both pages.
      g_timeout_add(20, [](gpointer p) -> gboolean {
        auto* h = static_cast<Host*>(p);
        for (const auto& line : *h->logged)
          if (line.find("in the web process") != std::string::npos || line.find("web process kept") != std::string::npos) {
            h->shell->emit_all("ping", "\"after\"");
            return G_SOURCE_REMOVE;
          }
        return G_SOURCE_CONTINUE;
      }, &host);
    }
    if (call.command == "got-ping" && ++pings == 2) host.shell->quit(0);
  };
  ASSERT_TRUE(host.shell->create_window(host.window("one", "probe.html")));
  ASSERT_TRUE(host.shell->create_window(host.window("two", "probe.html")));
  ASSERT_EQ(host.run(60), 0) << "the pages stopped answering";
  for (const auto& g : host.named("got-ping")) EXPECT_EQ(g.args, "after");

  // Each process says how much it had and has: both hold fewer pages than before.
  auto figures = [&](std::string_view who) -> std::pair<double, double> {
    const std::string head = "memory: start-up pages handed back in " + std::string(who) + ": PSS ";
    for (const auto& line : *host.logged) {
      if (!line.starts_with(head)) continue;
      double before = 0, after = 0;
      if (std::sscanf(line.c_str() + head.size(), "%lf MB to %lf MB", &before, &after) == 2) return {before, after};
    }
    ADD_FAILURE() << "no line for " << who;
    return {0, 0};
  };
  for (std::string_view who : {"nubix", "the web process"}) {
    const auto [before, after] = figures(who);
    EXPECT_GT(before, 0) << who;
    EXPECT_LT(after, before) << who;
  }
}

// Events still on their way into a page when the shell goes answer later, from the web process;
// those late answers must find nothing of the gone shell to call.
TEST(WindowShellGui, LateEventAnswersAfterTheShellWentAreDropped) {
  std::shared_ptr<std::vector<std::string>> logged;
  size_t logged_while_alive = 0;
  {
    Host host;
    logged = host.logged;
    host.answer = [&](const CommandCall& call, ReplyFn& reply) {
      reply(call.command.ends_with("bytes") ? CommandReply::binary("") : CommandReply::value("null"));
      if (call.command != "ready") return;
      for (int i = 0; i < 50; ++i) host.shell->emit_all("ping", "\"late\"");
      host.shell->quit(0);
    };
    ASSERT_TRUE(host.shell->create_window(host.window("one", "probe.html")));
    ASSERT_EQ(host.run(30), 0);
    logged_while_alive = logged->size();
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  const std::vector<std::string> late(logged->begin() + static_cast<long>(logged_while_alive), logged->end());
  EXPECT_EQ(late, std::vector<std::string>{}) << "a late answer reached the gone shell's log";
}

// A loopback server that counts requests and would serve a page calling a command.
struct ForeignServer {
  int fd = -1;
  int port = 0;
  std::atomic<int> requests{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  ForeignServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, 8);
    thread = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0 || stop) break;
        ++requests;
        char buf[4096];
        [[maybe_unused]] auto n = ::read(c, buf, sizeof buf);
        const std::string body =
            "<!doctype html><script>window.webkit.messageHandlers.ipc.postMessage({cmd:'evil',args:null})</script>";
        const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        [[maybe_unused]] auto w = ::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  ~ForeignServer() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

TEST(WindowShellGui, NoOtherOriginReachesTheCommandRoad) {
  ForeignServer server;
  Host host;
  std::string still_at;
  host.answer = [&](const CommandCall& call, ReplyFn& reply) {
    if (call.command == "port") return reply(CommandReply::value(std::to_string(server.port)));
    if (call.command == "still-here") {
      still_at = Json::parse(call.args_json).get<std::string>();
      reply(CommandReply::value("null"));
      // Give a refused navigation that slipped through time to run its script.
      g_timeout_add(1000, [](gpointer p) { static_cast<WindowShell*>(p)->quit(0); return G_SOURCE_REMOVE; },
                    host.shell.get());
      return;
    }
    reply(CommandReply::value("null"));
  };
  ASSERT_TRUE(host.shell->create_window(host.window("island", "foreign.html")));
  ASSERT_EQ(host.run(30), 0);
  EXPECT_TRUE(host.named("evil").empty());
  EXPECT_EQ(still_at, "app://local/foreign.html");
  EXPECT_EQ(server.requests.load(), 0) << "a foreign page was fetched";
  EXPECT_EQ(host.shell->labels(), std::vector<std::string>{"island"}) << "a new window was opened";
}

TEST(WindowShellGui, WindowsByLabel) {
  Host host;
  host.answer = [](const CommandCall&, ReplyFn& reply) { reply(CommandReply::value("null")); };
  auto hidden = host.window("settings", "probe.html");
  hidden.visible = false;
  ASSERT_TRUE(host.shell->create_window(hidden));
  EXPECT_FALSE(host.shell->create_window(hidden)) << "a label is unique";
  EXPECT_EQ(host.shell->is_visible("settings"), false);
  ASSERT_TRUE(host.shell->show("settings"));
  EXPECT_EQ(host.shell->is_visible("settings"), true);
  EXPECT_FALSE(host.shell->show("nope"));
  EXPECT_FALSE(host.shell->is_visible("nope"));

  // A close request that a listener prevents keeps the window; one that nobody prevents ends it.
  int asked = 0;
  ASSERT_TRUE(host.shell->add_listener("settings", [&](platform::WindowEvent& e) {
    if (e.kind != platform::WindowEventKind::close_requested) return;
    ++asked;
    e.prevent_close = asked == 1;
  }));
  auto close = [&] {
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    for (GList* l = gtk_window_list_toplevels(); l; l = l->next)
      if (const char* title = gtk_window_get_title(GTK_WINDOW(l->data)); title && std::string(title) == "probe") {
        ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(l->data))));
        gtk_main_do_event(ev);
      }
    gdk_event_free(ev);
  };
  close();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(host.shell->has_window("settings"));
  close();
  EXPECT_EQ(asked, 2);
  host.shell->post([&] { host.shell->quit(0); });
  ASSERT_EQ(host.run(10), 0);
  EXPECT_FALSE(host.shell->has_window("settings"));
  EXPECT_FALSE(host.shell->monitors().empty());
}

// Xvfb draws with Mesa's software renderer: the views then never composite through GL, unless the
// environment asks for on-demand acceleration; a page works either way.
TEST(WindowShellGui, AccelerationFollowsTheGlRendererUnlessTheEnvironmentForcesIt) {
  auto contains = [](const std::vector<std::string>& lines, std::string_view part) {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  const struct {
    std::optional<std::string> value;
    std::vector<std::string_view> logged;
  } cases[] = {
      {std::nullopt, {"web views: hardware acceleration never (GL renderer: llvmpipe"}},
      {"on-demand", {"web views: hardware acceleration on demand (NUBIX_WEBVIEW_ACCELERATION)"}},
      {"never", {"web views: hardware acceleration never (NUBIX_WEBVIEW_ACCELERATION)"}},
      {"always",
       {"NUBIX_WEBVIEW_ACCELERATION=always is not one of \"never\" and \"on-demand\"; the GL renderer decides",
        "web views: hardware acceleration never (GL renderer: llvmpipe"}},
  };
  for (const auto& c : cases) {
    test::TempEnv env;
    env.set("NUBIX_WEBVIEW_ACCELERATION", c.value);
    Host host;
    for (auto part : c.logged) EXPECT_TRUE(contains(*host.logged, part)) << c.value.value_or("(unset)") << ": " << part;
    host.answer = [&](const CommandCall& call, ReplyFn& reply) {
      reply(call.command.ends_with("bytes") ? CommandReply::binary("") : CommandReply::value("null"));
      if (call.command == "ready") host.shell->quit(0);
    };
    ASSERT_TRUE(host.shell->create_window(host.window("island", "probe.html")));
    EXPECT_EQ(host.run(30), 0) << c.value.value_or("(unset)") << ": the page did not start";
  }
}

// A size is read back only once the X server has applied it: the configure event that reports it
// ends the wait; a size the window never takes ends it at the limit, with the size the window has.
TEST(WindowShellGui, SizeSettlesOnItsConfigureEventOrAtTheLimit) {
  Host host;
  host.answer = [](const CommandCall&, ReplyFn& reply) { reply(CommandReply::value("null")); };
  ASSERT_TRUE(host.shell->create_window(host.window("island", "probe.html")));
  std::optional<platform::Point> settled, refused;
  bool settled_called = false, refused_called = false;
  const auto asked = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration settled_after{};
  host.shell->post([&] {
    ASSERT_TRUE(host.shell->set_size("island", 520, 170));
    host.shell->when_size_settles("island", 520, 170, std::chrono::seconds(60), [&](std::optional<platform::Point> got) {
      settled_called = true;
      settled = got;
      settled_after = std::chrono::steady_clock::now() - asked;
      // Nothing will ever make the window 999 x 999.
      host.shell->when_size_settles("island", 999, 999, std::chrono::milliseconds(200),
                                    [&](std::optional<platform::Point> got) {
                                      refused_called = true;
                                      refused = got;
                                      host.shell->quit(0);
                                    });
    });
  });
  ASSERT_EQ(host.run(120), 0);
  ASSERT_TRUE(settled_called && settled);
  EXPECT_EQ(settled->x, 520);
  EXPECT_EQ(settled->y, 170);
  EXPECT_LT(settled_after, std::chrono::seconds(60)) << "the configure event did not end the wait";
  ASSERT_TRUE(refused_called && refused);
  EXPECT_EQ(refused->x, 520);
  EXPECT_EQ(refused->y, 170);
}

// The island thread's calls to the main thread: answered while the loop runs; once the loop has
// ended and said so, a call waiting for it and every later one fail at once instead of waiting
// out their two-second limit, and an answer that comes after its caller left is dropped safely.
TEST(WindowShellGui, IslandHostCallsFailAtOnceOnceTheMainLoopIsClosed) {
  Host host;
  auto island = make_island_host(*host.shell);
  const auto main_loop = g_main_context_default();

  // While the loop runs (here: this thread turning it), the call is answered.
  auto answered = std::async(std::launch::async, [&] { return island->monitors(); });
  while (answered.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    g_main_context_iteration(main_loop, FALSE);
  const auto monitors = answered.get();
  ASSERT_TRUE(monitors.has_value()) << "no answer while the loop ran";
  ASSERT_FALSE(monitors->empty());

  // Nobody turns the loop now: the call waits for it until the calls are closed.
  const auto asked = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] { return island->pointer(); });
  // Its request reaches the loop's queue (it is the only source that becomes ready).
  while (!g_main_context_pending(main_loop)) std::this_thread::yield();
  island->close_main_calls();
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << "the call waited out its limit";

  // Later calls fail without waiting; the answer left in the queue runs with nobody to take it.
  EXPECT_FALSE(island->set_always_on_top("island"));
  EXPECT_FALSE(island->outer_position("island").has_value());
  for (int turn = 0; turn < 100 && g_main_context_pending(main_loop); ++turn) g_main_context_iteration(main_loop, FALSE);
}

}  // namespace

namespace {

// Runs f on another thread while this thread turns the main loop, until f has answered.
template <typename F>
auto answered_while_turning(F f) {
  auto answer = std::async(std::launch::async, std::move(f));
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    g_main_context_iteration(g_main_context_default(), FALSE);
  return answer.get();
}

// A borderless island window at 40,50 on the probe page.
bool create_island_window(Host& host) {
  auto spec = host.window("island", "probe.html");
  spec.decorations = false;
  spec.position = std::pair{40, 50};
  return host.shell->create_window(spec).has_value();
}

// Takes in the window's pending events (its mapping and placing, as any window event ends what the
// island host knew about it).
void take_in_window_events() {
  for (int round = 0; round < 3; ++round) {
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }
}

// The window read by the island host once its own events are in (they end what the host knew), and
// read again: the first view, none when either read failed.
template <typename F>
auto read_after_window_events(F tick) {
  take_in_window_events();
  auto first = answered_while_turning(tick);
  take_in_window_events();
  const auto second = answered_while_turning(tick);
  return second.has_value() ? first : decltype(first){};
}

// The island thread's look at its window and the pointer, sixty times a second: once the main
// thread has read the window, a tick under a still pointer needs no turn of the main loop, and it
// still sees the pointer move at once and the window's next move once the window reports it.
TEST(WindowShellGui, IslandTicksNeedTheMainLoopOnlyAfterTheWindowChanged) {
  Host host;
  host.answer = [](const CommandCall&, ReplyFn& reply) { reply(CommandReply::value("null")); };
  ASSERT_TRUE(create_island_window(host));
  auto island = make_island_host(*host.shell);
  const auto tick = [&] { return island->tick_view("island"); };
  const auto first = read_after_window_events(tick);
  ASSERT_TRUE(first.has_value());

  // Nobody turns the loop now: a call that needed it would fail after its two seconds. The pointer
  // moves as a mouse moves it.
  island_probe::move_pointer(123, 145);
  const auto still = std::async(std::launch::async, tick).get();
  ASSERT_TRUE(still.has_value()) << "the tick waited for the main loop";
  EXPECT_EQ(still->window.x, first->window.x);
  EXPECT_EQ(still->window.y, first->window.y);
  EXPECT_EQ(still->pointer.x, 123);
  EXPECT_EQ(still->pointer.y, 145);
  // A program puts the pointer elsewhere (a warp: no device reports it); the ticks follow it all the
  // same, without the main loop.
  test::capture("xdotool mousemove 230 190");
  EXPECT_TRUE(test::eventually([&] {
    const auto view = std::async(std::launch::async, tick).get();
    return view && view->pointer.x == 230 && view->pointer.y == 190;
  })) << "the ticks never saw the warped pointer";

  // The window moves (here the shell moves it, as a window manager could): the configure event
  // ends what the host knew, and the next ticks read the new place.
  ASSERT_TRUE(host.shell->set_position("island", 300, 210));
  const bool moved = test::eventually([&] {
    const auto view = answered_while_turning(tick);
    return view && view->window.x == static_cast<int32_t>(300 * view->scale) &&
           view->window.y == static_cast<int32_t>(210 * view->scale);
  });
  EXPECT_TRUE(moved) << "the tick never saw the window's move";

  // Once the loop has ended, ticks fail at once like every other call.
  island->close_main_calls();
  EXPECT_FALSE(std::async(std::launch::async, tick).get().has_value());
}

}  // namespace

namespace {

// The island thread's wait while the pointer rests: it ends at a device's input, at a change of the
// window and on request, and is refused while the window is to be read again.
TEST(WindowShellGui, TheIslandsWaitForAPointerAtRestEndsAtInputAChangeOrARequest) {
  using namespace std::chrono_literals;
  Host host;
  host.answer = [](const CommandCall&, ReplyFn& reply) { reply(CommandReply::value("null")); };
  ASSERT_TRUE(create_island_window(host));
  auto island = make_island_host(*host.shell);
  const auto tick = [&] { return island->tick_view("island"); };
  ASSERT_TRUE(read_after_window_events(tick).has_value());
  const auto wait = [&] {
    return std::async(std::launch::async, [&] { return island->wait_for_pointer_input("island", 45s); });
  };
  const auto ended = [](std::future<bool>& waiting) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (waiting.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < limit)
      g_main_context_iteration(nullptr, FALSE);
    return waiting.wait_for(0ms) == std::future_status::ready;
  };

  auto waiting = wait();
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "the wait ended with nothing to tell";
  island_probe::move_pointer(300, 300);
  ASSERT_TRUE(ended(waiting)) << "the pointer's move did not end the wait";
  EXPECT_TRUE(waiting.get());
  const auto moved = std::async(std::launch::async, tick).get();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->pointer.x, 300);

  waiting = wait();
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  island->end_pointer_wait();
  ASSERT_TRUE(ended(waiting)) << "the request did not end the wait";

  // The window moves (the shell moves it, as a window manager could): its configure event ends the
  // wait, and the next wait is refused until a tick has read the window again.
  waiting = wait();
  ASSERT_TRUE(host.shell->set_position("island", 300, 210));
  ASSERT_TRUE(ended(waiting)) << "the window's move did not end the wait";
  EXPECT_FALSE(std::async(std::launch::async, [&] { return island->wait_for_pointer_input("island", 45s); }).get());
  island->close_main_calls();
}

}  // namespace

namespace {

// A window that another one hides entirely is reported covered, and uncovered once it shows again
// (there is no compositing manager here, so the X server tells).
TEST(WindowShellGui, AWindowHiddenByAnotherIsCoveredUntilItShowsAgain) {
  Host host;
  host.answer = [](const CommandCall&, ReplyFn& reply) { reply(CommandReply::value("null")); };
  auto under = host.window("under", "probe.html");
  under.decorations = false;
  under.position = std::pair{30, 30};
  auto over = host.window("over", "probe.html");
  over.decorations = false;
  over.position = std::pair{0, 0};
  over.width = 640;
  over.height = 480;
  over.visible = false;
  ASSERT_TRUE(host.shell->create_window(under));
  ASSERT_TRUE(host.shell->create_window(over));
  std::vector<platform::WindowEventKind> seen;
  ASSERT_TRUE(host.shell->add_listener("under", [&](platform::WindowEvent& e) {
    using K = platform::WindowEventKind;
    if (e.kind == K::page_loaded && seen.empty()) (void)host.shell->show("over");
    if (e.kind != K::covered && e.kind != K::uncovered) return;
    seen.push_back(e.kind);
    if (e.kind == K::covered) (void)host.shell->hide("over");
    if (e.kind == K::uncovered) host.shell->quit(0);
  }));
  ASSERT_EQ(host.run(120), 0) << "no covered and uncovered report";
  EXPECT_EQ(seen, (std::vector{platform::WindowEventKind::covered, platform::WindowEventKind::uncovered}));
}

}  // namespace
