// The sanitizer build of the real nubix (AddressSanitizer + UndefinedBehaviorSanitizer), used as a
// user uses it on a virtual display: once on a desktop without a tray host and once with a stand-in
// host on its session bus. Agents' events come through the real nubix-hook of that build for two
// agents; a permission request is allowed and another denied with the island's keys, and a question
// card is answered with a click; the notes of a call left unprocessed at the last run are made with
// the tiny speech models; second starts open the hub on each of its pages; and the program ends on
// SIGTERM, or from the tray's "Quit" where a host shows it, each after 45 s of running. Without a
// host the desktop pet (out on the desktop since the last run) comes home while a request waits and goes
// out again, a dictation (right Ctrl held while the private sound server's microphone hears a clip)
// is read by the tiny recognizer, the phone link is switched on from the hub with its keyring
// prompt cancelled, then on again with the prompt answered, and off, and the WhatsApp link is
// switched on to a stand-in gateway, takes a message in and is switched off. On both runs a file is
// dropped on the island. The tour runs in a network namespace of its own (the phone link's and the
// WhatsApp gateway's ports are fixed). Switches are found, as a screen reader finds them, by the
// title of their row in the pages' accessibility tree, buttons by their names. Any report of the
// sanitizers, in any process of that build, fails the tour and is shown.
//
// Leak detection is off: GTK, WebKit's client side, fontconfig and GLib's type system keep
// allocations for the whole life of the process on purpose and never free them, so every exit would
// report thousands of "leaks" that are none; the unit and integration tests look for real leaks.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/flow/files.h"
#include "app/flow/state.h"
#include "app/notes/note.h"
#include "app/notes/recording.h"
#include "app/speech/models.h"
#include "tests/support/hmac.h"
#include "tests/support/proc.h"
#include "tests/support/program.h"
#include "tests/support/sound_server.h"
#include "tests/support/speech_assets.h"
#include "tests/support/temp_env.h"
#include "tests/support/tray_host.h"
#include "tests/support/xdnd_source.h"
#include "tests/whatsapp/fake_gateway.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::capture, test::shell_quote, test::spawn, test::wait_exit;
// Most checks here start X programs: a 100 ms pace.
constexpr auto& eventually = test::eventually_slowly;

// The sanitizer build: NUBIX_SANITIZED_BUILD (`make test` names its own), else build-asan beside
// the sources.
fs::path sanitized_build() {
  if (const char* dir = std::getenv("NUBIX_SANITIZED_BUILD"); dir && *dir) return dir;
  return fs::path(std::getenv("NUBIX_SOURCE_DIR")) / "build-asan";
}

// Every report of the sanitizers in the files they wrote (one per process) and in nubix's own
// error output.
std::string sanitizer_reports(const fs::path& reports, const fs::path& stderr_file) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(reports, ec))
    out += "--- " + entry.path().filename().string() + "\n" + test::read_file(entry.path());
  const std::string errors = test::read_file(stderr_file);
  static const std::regex report(R"(ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error: |SUMMARY: \w+Sanitizer)");
  if (std::regex_search(errors, report)) out += "--- nubix's error output\n" + errors;
  return out;
}

std::string hub_window() {
  std::istringstream ids(capture("xdotool search --onlyvisible --name '^Nubix$' 2>/dev/null"));
  for (std::string id; ids >> id;)
    if (capture("xdotool getwindowgeometry " + id + " 2>/dev/null").find("Geometry: 1100x720") != std::string::npos)
      return id;
  return "";
}

// Where the desktop pet's window (the 120x120 one titled "Nubix") is: "X,Y", or "" without one.
std::string pet_position() {
  std::istringstream ids(capture("xdotool search --name '^Nubix$' 2>/dev/null"));
  for (std::string id; ids >> id;) {
    const std::string geo = capture("xdotool getwindowgeometry " + id + " 2>/dev/null");
    if (geo.find("Geometry: 120x120") == std::string::npos) continue;
    const auto at = geo.find("Position: ");
    if (at != std::string::npos) return geo.substr(at + 10, geo.find(' ', at + 10) - at - 10);
  }
  return "";
}
// The spot the pet was left on at the last run, where it flies out to.
constexpr auto kPetSpot = "400,300";

// A switch on a page of the program: where it is on the screen, and whether it is on.
struct PageSwitch {
  int x = 0, y = 0, width = 0, height = 0;
  bool on = false;
};
// What the pages' accessibility tree says of a control (read by a program of its own, which meets
// this session's accessibility bus).
std::string find_control(const std::string& kind, const std::string& text) {
  const fs::path finder = fs::path(std::getenv("NUBIX_BINARY_DIR")) / "tests" / "shell" / "page_control_finder";
  return capture(shell_quote(finder.string()) + " " + kind + " " + shell_quote(text) + " 2>/dev/null");
}
// The switch of the row titled `title`; none while no page shows that row.
std::optional<PageSwitch> page_switch(const std::string& title) {
  std::istringstream out(find_control("switch", title));
  PageSwitch found;
  std::string state;
  if (!(out >> found.x >> found.y >> found.width >> found.height >> state)) return std::nullopt;
  found.on = state == "on";
  return found;
}
// The middle of the first button shown whose name starts with `label`.
std::optional<std::pair<int, int>> button_middle(const std::string& label) {
  std::istringstream out(find_control("button", label));
  int x = 0, y = 0, width = 0, height = 0;
  if (!(out >> x >> y >> width >> height)) return std::nullopt;
  return std::pair{x + width / 2, y + height / 2};
}
bool switch_is(const std::string& title, bool on) {
  const auto found = page_switch(title);
  return found && found->on == on;
}

void click_at(int x, int y) {
  const std::string at = std::to_string(x) + " " + std::to_string(y);
  capture("xdotool mousemove " + at + " sleep 0.2 click 1");
}

// The hub's window on the screen: x, y, width, height.
std::optional<std::array<int, 4>> hub_geometry() {
  const std::string id = hub_window();
  if (id.empty()) return std::nullopt;
  std::array<int, 4> g{};
  int seen = 0;
  std::istringstream lines(capture("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    for (const auto& [key, index] : {std::pair{"X=", 0}, {"Y=", 1}, {"WIDTH=", 2}, {"HEIGHT=", 3}}) {
      if (line.starts_with(key)) {
        g[index] = std::stoi(line.substr(std::string(key).size()));
        ++seen;
      }
    }
  }
  if (seen != 4) return std::nullopt;
  return g;
}

// Clicks the switch of the row titled `title` on the hub's page as a user does: the page scrolled
// with the wheel until the switch shows whole, then a click on its middle. False when it never shows.
bool click_switch(const std::string& title) {
  for (int turn = 0; turn < 60; ++turn) {
    const auto hub = hub_geometry();
    const auto found = page_switch(title);
    if (!hub || !found) return false;
    const auto [x, y, width, height] = *hub;
    if (found->y >= y && found->y + found->height <= y + height) {
      click_at(found->x + found->width / 2, found->y + found->height / 2);
      return true;
    }
    capture("xdotool mousemove " + std::to_string(x + width / 2) + " " + std::to_string(y + height / 2) + " click " +
            (found->y > y ? "5" : "4"));
  }
  return false;
}

// The middle of the island as it is drawn: the window at the top of the screen's middle, cut to its
// drawn shape (no compositor here). None without one.
std::optional<std::pair<int, int>> island_middle() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<std::pair<int, int>> middle;
  const int screen_width = DisplayWidth(display, DefaultScreen(display));
  for (int y = 0; y < 40 && !middle; y += 2) {
    const Window island = test::x11_window_at(display, screen_width / 2, y);
    if (island == None) continue;
    int count = 0, ordering = 0;
    XRectangle* parts = XShapeGetRectangles(display, island, ShapeBounding, &count, &ordering);
    if (!parts) continue;
    int left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    for (int i = 0; i < count; ++i) {
      left = std::min<int>(left, parts[i].x);
      top = std::min<int>(top, parts[i].y);
      right = std::max<int>(right, parts[i].x + parts[i].width);
      bottom = std::max<int>(bottom, parts[i].y + parts[i].height);
    }
    XFree(parts);
    int root_x = 0, root_y = 0;
    Window child = None;
    if (count > 0 && XTranslateCoordinates(display, island, DefaultRootWindow(display), (left + right) / 2,
                                           (top + bottom) / 2, &root_x, &root_y, &child))
      middle = std::pair{root_x, root_y};
  }
  XCloseDisplay(display);
  return middle;
}

// A file:// URI of a local path (each byte outside the unreserved set and "/" written as %XX).
std::string file_uri(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || std::strchr("-._~/", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Sends the bytes to a loopback port and reads until the peer closes: "" when nothing listens.
std::string loopback_exchange(uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A generous bound on each read: a peer that keeps the connection open ends the exchange.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[512];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}
// The gateway's address when none is set, and the port of the program's webhook listener.
constexpr int kGatewayPort = 3000;
constexpr uint16_t kWebhookPort = 47823;

// Processes named `comm` whose environment names this session bus (the keyring's prompter,
// started by the bus).
std::vector<pid_t> on_bus(const std::string& comm, const std::string& bus) {
  std::vector<pid_t> found;
  std::istringstream pids(capture("pgrep -x " + comm));
  for (pid_t pid; pids >> pid;)
    if (test::environment_of(pid).find("\nDBUS_SESSION_BUS_ADDRESS=" + bus + "\n") != std::string::npos)
      found.push_back(pid);
  return found;
}

// Ends a process that is not this one's child (the bus started it): SIGTERM, and the wait for it
// to go.
void end_process(pid_t pid) {
  if (::kill(pid, SIGTERM) == 0) test::process_ended(pid, 10s);
}

// Three seconds of 16 kHz mono 16-bit WAV: loud noise (the tiny recognizer reads it as "hi
// there!") between two silences.
std::string noise_wav() {
  std::string wav;
  for (uint8_t b : wav_header(3 * 16000 * 2)) wav += static_cast<char>(b);
  uint32_t x = 12345;
  for (int i = 0; i < 3 * 16000; ++i) {
    x = x * 1664525u + 1013904223u;
    const bool loud = i >= 8000 && i < 40000;
    const auto v = static_cast<uint16_t>(wav_sample(loud ? 0.3f * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f) : 0.0f));
    wav += static_cast<char>(v & 0xFF);
    wav += static_cast<char>(v >> 8);
  }
  return wav;
}

struct HookAnswer {
  std::string out;
  std::optional<int> code;
};

class SanitizedTour : public ::testing::Test {
 protected:
  void SetUp() override {
    nubix_ = sanitized_build() / "app" / "nubix";
    hook_ = sanitized_build() / "hook" / "nubix-hook";
    if (!fs::exists(nubix_) || !fs::exists(hook_)) {
      if (std::getenv("NUBIX_SANITIZED_BUILD")) {
        FAIL() << "the sanitizer build has no " << nubix_ << " or " << hook_;
      }
      GTEST_SKIP() << "no sanitizer build at " << sanitized_build() << " (make test-asan builds one)";
    }
    reports_ = env_.root() / "sanitizer-reports";
    fs::create_directories(reports_);
    stderr_ = env_.root() / "nubix.stderr";
    env_.set("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0:log_path=" + (reports_ / "report").string());
    env_.set("UBSAN_OPTIONS", "print_stacktrace=1:log_path=" + (reports_ / "report").string());
    if (fs::exists("/usr/lib/llvm-19/bin/llvm-symbolizer"))
      env_.set("ASAN_SYMBOLIZER_PATH", "/usr/lib/llvm-19/bin/llvm-symbolizer");
    // A session bus of the tour's own, started with the tour's home folder: the Secret Service it
    // starts on demand keeps its keyrings there, and has none yet (storing a secret prompts).
    const std::string bus = capture("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    std::istringstream lines(bus);
    std::string address;
    std::getline(lines, address);
    lines >> bus_pid_;
    ASSERT_FALSE(address.empty()) << bus;
    ASSERT_GT(bus_pid_, 0) << bus;
    bus_ = address;
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_);
    // With the accessibility bridge, which the display's wrapper turns off: the pages' accessibility
    // tree is where the tour finds the switches it clicks.
    env_.set("NO_AT_BRIDGE", std::nullopt);
    // The agents' folders: a shop for Claude Code, a site for Codex.
    fs::create_directories(env_.root() / "shop");
    fs::create_directories(env_.root() / "site");
  }

  void TearDown() override {
    if (nubix_pid_ > 0 && !ended_) {
      ::kill(nubix_pid_, SIGTERM);
      wait_exit(nubix_pid_, 30s);
    }
    for (auto& waiting : hooks_) {
      if (waiting.valid()) waiting.wait_for(30s);
    }
    if (!reports_.empty()) {
      EXPECT_EQ(sanitizer_reports(reports_, stderr_), "");
    }
    // What the bus started for the tour (the keyring and its prompter, the accessibility bus), then
    // the bus.
    for (const char* comm : {"gcr-prompter", "gnome-keyring-d", "at-spi-bus-laun", "at-spi2-registr", "dbus-daemon"})
      for (pid_t pid : on_bus(comm, bus_)) end_process(pid);
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }

  std::string log_text() const { return test::read_file(env_.local() / "Nubix" / "nubix.log"); }
  std::string reports() const { return sanitizer_reports(reports_, stderr_); }
  bool alive() const { return waitpid(nubix_pid_, nullptr, WNOHANG) == 0; }

  void start() {
    // Left with the pet out on the desktop last time, and three integration pills (room for a
    // fourth, WhatsApp's).
    test::write_file(env_.roaming() / "Nubix" / "settings.json",
                     R"({"desktopMochi": {"onDesktop": true, "spot": {"x": 400, "y": 300, "space": "screen"}},)"
                     R"( "activeIntegrations": ["integration_resend", "integration_n8n", "integration_vercel"]})");
    // And with a call whose notes were not processed yet (the program ended while it processed):
    // this start processes it, with the tiny recognizer and diarizer as the speech models.
    const fs::path table = env_.root() / "models.json";
    ASSERT_TRUE(test::make_tiny_recognizer(model_dir(kRecognizerSet), table));
    ASSERT_TRUE(test::make_tiny_diarizer(model_dir(kDiarizerSet), table));
    env_.set("NUBIX_MODEL_TABLE", table.string());
    Note call;
    call.id = "tour-call";
    call.title = "Call · 03-07 09:05";
    call.start = 1000;
    call.end = 61'000;
    call.startLocal = "2025-03-07 09:05";
    call.status = NoteStatus::processing;
    ASSERT_TRUE(save_note(call));
    test::write_file(note_dir(call.id) / "mic.wav", noise_wav());
    nubix_pid_ = spawn({"/bin/sh", "-c", "exec " + shell_quote(nubix_.string()) + " --autostart 2>" +
                                             shell_quote(stderr_.string())});
    ASSERT_GT(nubix_pid_, 0);
  }

  // nubix-hook as an agent runs it: the payload on its standard input, its answer on its output.
  HookAnswer hook(const std::string& args, const std::string& payload) {
    static int counter = 0;
    const fs::path input = env_.root() / ("payload-" + std::to_string(++counter) + ".json");
    test::write_file(input, payload);
    const std::string out = capture(shell_quote(hook_.string()) + " " + args + " < " + shell_quote(input.string()) +
                                    " 2>/dev/null; echo \"\nrc=$?\"");
    HookAnswer answer;
    const auto at = out.rfind("\nrc=");
    if (at == std::string::npos) return answer;
    answer.code = std::stoi(out.substr(at + 4));
    answer.out = out.substr(0, at);
    return answer;
  }
  std::future<HookAnswer> hook_later(const std::string& args, const std::string& payload) {
    return std::async(std::launch::async, [this, args, payload] { return hook(args, payload); });
  }

  std::string event(const std::string& name, const std::string& session, const std::string& folder,
                    const std::string& more = "") {
    return R"({"hook_event_name":")" + name + R"(","session_id":")" + session + R"(","cwd":")" +
           (env_.root() / folder).string() + "\"" + more + "}";
  }

  // The id the pipe server gave the latest request logged after `from`.
  std::string request_after(size_t from) const {
    const std::string text = log_text();
    if (text.size() <= from) return "";
    static const std::regex line(R"(hook PermissionRequest id=(\S+) \(waits)");
    std::string id, tail = text.substr(from);
    for (std::sregex_iterator it(tail.begin(), tail.end(), line), end; it != end; ++it) id = (*it)[1];
    return id;
  }

  // A request that waits for the island, answered there by `act` (pressed again until the hook has
  // its answer). A page still busy with its start may acknowledge too late: the request then goes
  // back to the terminal with nothing printed and is asked again.
  HookAnswer answered_on_island(const std::string& args, const std::string& payload, const std::function<void()>& act,
                                const std::function<void()>& while_asked = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const size_t from = log_text().size();
      auto waiting = hook_later(args, payload);
      std::string id;
      if (!eventually([&] { return !(id = request_after(from)).empty(); }, 60s)) {
        ADD_FAILURE() << "the request was never logged\n" << log_text();
        return {};
      }
      if (while_asked) while_asked();
      bool settled = false;
      for (int press = 0; press < 40 && !settled && alive(); ++press) {
        act();
        settled = waiting.wait_for(1s) == std::future_status::ready;
      }
      if (!settled) {
        ADD_FAILURE() << "no answer from the island\n" << log_text() << reports();
        hooks_.push_back(std::move(waiting));
        return {};
      }
      HookAnswer answer = waiting.get();
      const std::string text = log_text();
      if (text.find("hook id=" + id + " island never acknowledged") == std::string::npos &&
          text.find("hook id=" + id + " not shown") == std::string::npos)
        return answer;
    }
    ADD_FAILURE() << "the request never waited for the island\n" << log_text();
    return {};
  }

  // The tour itself, up to the end, which the caller chooses. The desktop pet's flights (which wait
  // for the greeting to end) and the phone link's part are left to the run without a tray host,
  // which runs 45 s anyway: they are no different with one.
  void tour(bool pet_and_phone_link) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Serving once the island page listens: the first event it sees arrives.
    const std::string claude = "";
    const std::string codex = "--agent codex";
    ASSERT_TRUE(eventually(
        [&] {
          hook(claude, event("SessionStart", "tour-claude", "shop"));
          return log_text().find("hook SessionStart") != std::string::npos || !alive();
        },
        120s))
        << log_text() << reports();
    ASSERT_TRUE(alive()) << log_text() << reports();

    // Two agents at work.
    for (const auto& [agent, session, folder] : {std::tuple{claude, "tour-claude", "shop"}, {codex, "tour-codex", "site"}}) {
      hook(agent, event("UserPromptSubmit", session, folder, R"(,"prompt":"make the tests pass")"));
      hook(agent, event("PreToolUse", session, folder, R"(,"tool_name":"Bash","tool_input":{"command":"npm test"})"));
      hook(agent, event("PostToolUse", session, folder,
                        R"(,"tool_name":"Bash","tool_input":{"command":"npm test"},"tool_response":{"stdout":"ok"})"));
    }

    // The pet flies out to its spot once the greeting is over.
    if (pet_and_phone_link) {
      ASSERT_TRUE(eventually([] { return pet_position() == kPetSpot; }, 90s))
          << "the pet is at " << pet_position() << "\n" << log_text() << reports();
    }

    // Permission requests of Codex: Y allows one, N denies the next, with the keyboard given to the
    // island by its shortcut. The pet comes home while the first one waits, and goes out again.
    const std::string request = event("PermissionRequest", "tour-codex", "site",
                                      R"(,"tool_name":"Bash","tool_input":{"command":"rm -rf build"})");
    for (const auto& [key, expected] : {std::pair{"y", R"("behavior":"allow")"}, {"n", R"("message":"Denied from Nubix")"}}) {
      SCOPED_TRACE(std::string("key ") + key);
      const HookAnswer answer = answered_on_island(
          codex + " PermissionRequest", request,
          [key] {
            capture("xdotool key ctrl+alt+a");
            capture(std::string("xdotool key ") + key);
          },
          [&, pet_and_phone_link] {
            if (pet_and_phone_link && std::string(key) == "y") {
              EXPECT_TRUE(eventually([] { return pet_position() != kPetSpot; }, 30s)) << "the pet stayed out";
            }
          });
      EXPECT_EQ(answer.code, 0);
      EXPECT_NE(answer.out.find(expected), std::string::npos) << answer.out;
      ASSERT_TRUE(alive()) << log_text() << reports();
    }

    if (pet_and_phone_link) {
      EXPECT_TRUE(eventually([] { return pet_position() == kPetSpot; }, 60s)) << "the pet is at " << pet_position();
    }

    // A question of Claude Code, answered with a click on its option "PostgreSQL".
    const std::string question = event("PermissionRequest", "tour-claude", "shop",
                                       R"(,"tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":)"
                                       R"("Which database should the shop use?","options":[{"label":"PostgreSQL",)"
                                       R"("description":"Relational"},{"label":"SQLite","description":"One file"}]}]})");
    const HookAnswer answered = answered_on_island(claude + " PermissionRequest", question, [] {
      // The open card's option row, once shown; the pointer is moved there first, so the island
      // takes it, then clicked.
      const auto row = button_middle("PostgreSQL");
      if (!row) return;
      const auto [x, y] = *row;
      capture("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.3 mousemove " +
              std::to_string(x + 1) + " " + std::to_string(y) + " sleep 0.3 click 1");
    });
    EXPECT_EQ(answered.code, 0);
    EXPECT_NE(answered.out.find(R"("answers":{"Which database should the shop use?":"PostgreSQL"})"), std::string::npos)
        << answered.out;
    ASSERT_TRUE(alive()) << log_text() << reports();

    for (const auto& [agent, session, folder] : {std::tuple{claude, "tour-claude", "shop"}, {codex, "tour-codex", "site"}})
      hook(agent, event("Stop", session, folder));

    ASSERT_NO_FATAL_FAILURE(drop_a_file_on_the_island());

    // The hub on each of its pages, each asked for by a second start.
    for (const char* page : {"dictation", "notes", "insights", "dictionary", "snippets", "styles", "flowsettings",
                             "general", "pills", "agents", "accounts", "chat", "voice", "integrations", "shortcuts",
                             "phone"}) {
      SCOPED_TRACE(page);
      const pid_t second = spawn({nubix_.string(), "--page", page});
      EXPECT_EQ(wait_exit(second, 60s), 0);
      ASSERT_TRUE(alive()) << log_text() << reports();
      if (std::string(page) == "dictation") {
        EXPECT_TRUE(eventually([] { return !hub_window().empty(); }, 60s));
      }
    }
    EXPECT_FALSE(hub_window().empty()) << "the hub is not shown";
    // The call's notes are ready.
    EXPECT_TRUE(eventually([] { return test::read_file(note_dir("tour-call") / "note.json").find(R"("status": "ready")") !=
                                       std::string::npos; }, 60s))
        << test::read_file(note_dir("tour-call") / "note.json") << log_text();
    EXPECT_NE(log_text().find("notes: transcript of 1 lines"), std::string::npos) << log_text();
    if (pet_and_phone_link) {
      ASSERT_NO_FATAL_FAILURE(dictate());
      ASSERT_NO_FATAL_FAILURE(switch_the_phone_link_on_and_off());
      // After the phone link, which made the keyring the link's webhook secret is kept in.
      if (std::getenv("NUBIX_PRIVATE_NETWORK")) {
        ASSERT_NO_FATAL_FAILURE(link_whatsapp_and_unlink());
      } else {
        std::cout << "[ NOTE     ] no WhatsApp step: no network namespace of the tour's own\n";
      }
    }
    ASSERT_EQ(reports(), "");
  }

  // A dictation: right Ctrl held while the microphone (the private sound server's "mic", fed from
  // its "micfeed" sink) hears the noise clip, then let go: the tiny recognizer's words are counted.
  void dictate() {
    const fs::path clip = env_.root() / "speech.wav";
    test::write_file(clip, noise_wav());
    ASSERT_TRUE(eventually(
        [&] {
          capture("xdotool keydown Control_R");
          capture("LC_ALL=C paplay --latency-msec=50 -d micfeed " + shell_quote(clip.string()) + " 2>&1");
          capture("xdotool keyup Control_R");
          return eventually([&] { return log_text().find("flow: 2 words in ") != std::string::npos || !alive(); }, 20s);
        },
        90s))
        << log_text() << reports();
    ASSERT_TRUE(alive()) << log_text() << reports();
  }

  void switch_the_phone_link_on_and_off() {
    // The phone link, switched on from the phone page: the keyring asks for a password for a new
    // keyring, and the prompt is cancelled (its window ended, as a click on Cancel does). The link
    // cannot keep its certificate and stays off; switched on again, the prompt is answered, and the
    // link runs until it is switched off.
    constexpr auto kLink = "Phone link";
    ASSERT_TRUE(eventually([&] { return switch_is(kLink, false); }, 60s)) << "the phone page shows no switch off for " << kLink;
    const auto prompter = [&] {
      std::vector<pid_t> found;
      eventually([&] { return !(found = on_bus("gcr-prompter", bus_)).empty() || !alive(); }, 60s);
      return found.empty() ? pid_t(-1) : found.front();
    };
    ASSERT_TRUE(click_switch(kLink));
    const pid_t cancelled = prompter();
    ASSERT_GT(cancelled, 0) << "no keyring prompt\n" << log_text() << reports();
    end_process(cancelled);
    ASSERT_TRUE(eventually([&] { return log_text().find("phone link: could not start") != std::string::npos; }, 60s))
        << log_text() << reports();
    ASSERT_TRUE(eventually([&] { return switch_is(kLink, false); }, 30s)) << "the switch stayed on";
    ASSERT_TRUE(click_switch(kLink));
    const pid_t answered_prompt = prompter();
    ASSERT_GT(answered_prompt, 0) << "no keyring prompt the second time\n" << log_text() << reports();
    // A password for the new keyring, typed into the prompt once it has the keyboard (without a
    // window manager the keys go where the pointer is: it is moved onto the prompt).
    const std::string window = "$(xdotool search --onlyvisible --pid " + std::to_string(answered_prompt) + " | head -1)";
    eventually([&] {
      capture("w=" + window + "; [ -n \"$w\" ] && xdotool mousemove --window $w 30 30 windowfocus --sync $w && "
              "xdotool type --delay 30 tour-keyring && xdotool key Tab && xdotool type --delay 30 tour-keyring && "
              "xdotool key Return");
      return test::process_ended(answered_prompt, 5s);
    }, 60s);
    ASSERT_TRUE(eventually([&] { return log_text().find("phone link: listening on port") != std::string::npos; }, 60s))
        << log_text() << reports();
    ASSERT_TRUE(eventually([&] { return switch_is(kLink, true); }, 30s)) << "the switch does not show the link on";
    ASSERT_TRUE(click_switch(kLink));
    ASSERT_TRUE(eventually([&] { return log_text().find("phone link: stopped") != std::string::npos; }, 60s))
        << log_text() << reports();
    ASSERT_TRUE(alive()) << log_text() << reports();
  }

  // A file dragged from a file manager onto the island: the island takes it into the program's
  // inbox, where the chat reads it. Then a link, which it does not take.
  void drop_a_file_on_the_island() {
    const fs::path file = env_.root() / "shop" / "order report.txt";
    test::write_file(file, "12 orders, 3 refunds\n");
    std::optional<std::pair<int, int>> middle;
    ASSERT_TRUE(eventually([&] { return (middle = island_middle()).has_value(); }, 30s)) << "no island drawn";
    const size_t from = log_text().size();
    const std::string dropped = test::xdnd_drop(middle->first, middle->second, file_uri(file) + "\r\n");
    ASSERT_EQ(dropped, "") << "at " << middle->first << "," << middle->second << "\n" << log_text() << reports();
    const fs::path copy = env_.local() / "Nubix" / "inbox" / "order report.txt";
    EXPECT_TRUE(eventually([&] { return test::read_file(copy) == "12 orders, 3 refunds\n"; }, 60s))
        << "no copy in the inbox\n" << log_text() << reports();
    // The island saw the file come over it before the drop (its drop zone opened), and the drop
    // was the page's: the web view did not try to go to the file.
    const std::string during = log_text().substr(from);
    const auto entered = during.find("drag enter"), drop = during.find("drag drop 1 file(s)");
    EXPECT_TRUE(entered != std::string::npos && drop != std::string::npos && entered < drop) << during;
    EXPECT_EQ(during.find("navigation refused"), std::string::npos) << during;

    // A link dragged from a browser holds no file: the island ends the drag without one, and the web
    // view stays on its page.
    const size_t before_link = log_text().size();
    const std::string link = test::xdnd_drop(middle->first, middle->second, "https://example.com/shop\r\n");
    ASSERT_EQ(link, "") << log_text() << reports();
    EXPECT_TRUE(eventually([&] { return log_text().substr(before_link).find("drag drop 0 file(s)") != std::string::npos; }, 30s))
        << log_text().substr(before_link);
    EXPECT_EQ(log_text().substr(before_link).find("navigation refused"), std::string::npos) << log_text().substr(before_link);
    ASSERT_TRUE(alive()) << log_text() << reports();
  }

  // WhatsApp through the stand-in gateway on the gateway's own address (the program's default): the
  // user switches "Show my WhatsApp messages" on on the Integrations page; the link finds the account
  // linked and registers its webhook with a secret; a group's message, signed with that secret, is
  // taken in (the program answers 200 and asks the gateway for the group's name); switched off, the
  // webhook's port closes.
  void link_whatsapp_and_unlink() {
    test::FakeGateway gateway(kGatewayPort);
    gateway.json("GET /devices", 200,
                 {{"results", Json::array({{{"id", "dev1"}, {"jid", "5511999@s.whatsapp.net"}, {"state", "logged_in"}}})}});
    gateway.json("PATCH /devices/dev1/webhook", 200, {{"code", "SUCCESS"}});
    gateway.json("GET /chats", 200, {{"results", {{"data", Json::array()}}}});
    gateway.json("GET /group/info", 200, {{"code", "SUCCESS"}, {"results", {{"Name", "Shop crew"}}}});
    const auto asked = [&](const std::string& method_and_path) {
      std::vector<test::RecordedRequest> out;
      for (const auto& r : gateway.requests())
        if (r.method + " " + r.path() == method_and_path) out.push_back(r);
      return out;
    };
    const pid_t second = spawn({nubix_.string(), "--page", "integrations"});
    ASSERT_EQ(wait_exit(second, 60s), 0);
    constexpr auto kShow = "Show my WhatsApp messages";
    ASSERT_TRUE(eventually([&] { return switch_is(kShow, false); }, 60s)) << "the Integrations page shows no " << kShow;
    ASSERT_TRUE(click_switch(kShow));
    std::string secret;
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : asked("PATCH /devices/dev1/webhook")) secret = Json::parse(r.body, nullptr, false).value("webhook_secret", "");
      return !secret.empty() || !alive();
    }, 60s)) << "no webhook registered\n" << testing::PrintToString(gateway.calls()) << log_text() << reports();
    ASSERT_TRUE(alive()) << log_text() << reports();

    const std::string group = "120363025@g.us";
    const std::string body = Json{{"event", "message"},
                                  {"device_id", "dev1"},
                                  {"payload", {{"id", "tour-m1"}, {"chat_id", group}, {"from", "5533@s.whatsapp.net"},
                                               {"body", "the shop is live"}}}}
                                 .dump();
    const std::string reply = loopback_exchange(
        kWebhookPort, "POST /whatsapp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Hub-Signature-256: sha256=" +
                          test::hmac_hex(secret, body) + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_TRUE(eventually([&] {
      for (const auto& r : asked("GET /group/info"))
        if (r.query().find("group_id=120363025%40g.us") != std::string::npos) return true;
      return false;
    }, 60s)) << "the message was not taken in\n" << testing::PrintToString(gateway.calls()) << log_text() << reports();

    ASSERT_TRUE(eventually([&] { return switch_is(kShow, true); }, 30s)) << "the switch does not show WhatsApp on";
    ASSERT_TRUE(click_switch(kShow));
    EXPECT_TRUE(eventually([] { return loopback_exchange(kWebhookPort, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n").empty(); }, 60s))
        << "the webhook still listens\n" << log_text() << reports();
    EXPECT_NE(test::read_file(env_.roaming() / "Nubix" / "whatsapp.json").find(R"("enabled": false)"), std::string::npos)
        << test::read_file(env_.roaming() / "Nubix" / "whatsapp.json");
    ASSERT_TRUE(alive()) << log_text() << reports();
  }

  // Left alone until 45 s after `started` (the fault of the tray's stand-in showed within 15 s of a
  // start): ending before counts.
  void left_alone_for_45s_from(std::chrono::steady_clock::time_point started) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + 45s - std::chrono::steady_clock::now());
    if (left > 0ms) {
      EXPECT_FALSE(test::process_ended(nubix_pid_, left)) << log_text() << reports();
    }
  }

  test::TempEnv env_;
  fs::path nubix_, hook_, reports_, stderr_;
  std::string bus_;
  pid_t bus_pid_ = -1;
  pid_t nubix_pid_ = -1;
  bool ended_ = false;
  std::vector<std::future<HookAnswer>> hooks_;
};

TEST_F(SanitizedTour, WithoutATrayHostThenEndedBySigterm) {
  // Dictation switched on, and a microphone.
  test::SoundServer sound{{"module-null-sink sink_name=micfeed channels=1",
                           "module-remap-source source_name=mic master=micfeed.monitor"}};
  ASSERT_TRUE(sound.ready());
  ASSERT_TRUE(sound.pactl("set-default-source mic"));
  FlowPrefs prefs;
  prefs.enabled = true;
  ASSERT_TRUE(save_prefs(flow_folder(), prefs));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(tour(true));
  left_alone_for_45s_from(started);
  ASSERT_EQ(::kill(nubix_pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(nubix_pid_, 60s), 0) << log_text() << reports();
  ended_ = true;
}

TEST_F(SanitizedTour, WithAStandInTrayHostThenQuitFromTheTray) {
  test::StandInTrayHost host;
  ASSERT_TRUE(host.ready()) << "the stand-in tray host could not own its name";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(tour(false));
  auto item = host.wait_for_item(60s);
  ASSERT_TRUE(item) << "the tray icon never registered with the tray host";
  left_alone_for_45s_from(started);
  test::TrayMenuClient menu(*item);
  ASSERT_TRUE(menu.connected());
  ASSERT_TRUE(eventually([&] { return menu.layout().size() >= 18; }, 30s));
  ASSERT_TRUE(menu.click("Quit"));
  EXPECT_EQ(wait_exit(nubix_pid_, 60s), 0) << log_text() << reports();
  ended_ = true;
}

}  // namespace
