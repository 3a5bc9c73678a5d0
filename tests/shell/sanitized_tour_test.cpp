// The sanitizer build of the real nubix (AddressSanitizer + UndefinedBehaviorSanitizer), used as a
// user uses it on a virtual display: once on a desktop without a tray host and once with a stand-in
// host on its session bus. Agents' events come through the real nubix-hook of that build for two
// agents; a permission request is allowed and another denied with the island's keys, and a question
// card is answered with a click; the notes of a call left unprocessed at the last run are made with
// the tiny speech models; second starts open the hub on each of its pages; and the program ends on
// SIGTERM, or from the tray's "Quit" where a host shows it. Without a host it is left to run 45 s,
// the desktop pet (out on the desktop since the last run) comes home while a request waits and goes
// out again, a dictation (right Ctrl held while the private sound server's microphone hears a clip)
// is read by the tiny recognizer, and the phone link is switched on from the hub with its keyring
// prompt cancelled, then on again with the prompt answered, and off. Any report of the sanitizers, in any process of that
// build, fails the tour and is shown.
//
// Leak detection is off: GTK, WebKit's client side, fontconfig and GLib's type system keep
// allocations for the whole life of the process on purpose and never free them, so every exit would
// report thousands of "leaks" that are none; the unit and integration tests look for real leaks.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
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
#include "tests/support/proc.h"
#include "tests/support/program.h"
#include "tests/support/sound_server.h"
#include "tests/support/speech_assets.h"
#include "tests/support/temp_env.h"
#include "tests/support/tray_host.h"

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

// The colour (0xRRGGBB) on the screen at (x,y); -1 when it cannot be read.
long screen_rgb(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return -1;
  long rgb = -1;
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap)) {
    rgb = long(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return rgb;
}

// The hub's phone page at 1280x800: the Android card's "Phone link" switch, drawn off (its white
// knob at the left of a grey track).
constexpr int kLinkSwitchX = 1113, kLinkSwitchY = 463;
bool link_switch_off() {
  const long knob = screen_rgb(kLinkSwitchX - 8, kLinkSwitchY), track = screen_rgb(kLinkSwitchX + 8, kLinkSwitchY);
  const auto grey = [](long c) { return c > 0 && ((c >> 16) & 0xFF) < 0x60 && std::abs(((c >> 16) & 0xFF) - (c & 0xFF)) < 12; };
  return knob == 0xFFFFFF && grey(track);
}
void click_at(int x, int y) {
  const std::string at = std::to_string(x) + " " + std::to_string(y);
  capture("xdotool mousemove " + at + " sleep 0.2 click 1");
}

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
    // What the bus started for the tour (the keyring and its prompter), then the bus.
    for (const char* comm : {"gcr-prompter", "gnome-keyring-d"})
      for (pid_t pid : on_bus(comm, bus_)) end_process(pid);
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }

  std::string log_text() const { return test::read_file(env_.local() / "Nubix" / "nubix.log"); }
  std::string reports() const { return sanitizer_reports(reports_, stderr_); }
  bool alive() const { return waitpid(nubix_pid_, nullptr, WNOHANG) == 0; }

  void start() {
    // Left with the pet out on the desktop last time.
    test::write_file(env_.roaming() / "Nubix" / "settings.json",
                     R"({"desktopMochi": {"onDesktop": true, "spot": {"x": 400, "y": 300, "space": "screen"}}})");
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

    // A question of Claude Code, answered with a click on one of its options.
    const std::string question = event("PermissionRequest", "tour-claude", "shop",
                                       R"(,"tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":)"
                                       R"("Which database should the shop use?","options":[{"label":"PostgreSQL",)"
                                       R"("description":"Relational"},{"label":"SQLite","description":"One file"}]}]})");
    int row = 0;
    const HookAnswer answered = answered_on_island(claude + " PermissionRequest", question, [&row] {
      // The open card's option rows, right of the mascot; the pointer is moved there first, so the
      // island takes it, then clicked. Down the card until a click lands on a row.
      const int y = 150 + 12 * (row++ % 6);
      capture("xdotool mousemove 900 " + std::to_string(y) + " sleep 0.3 mousemove 901 " + std::to_string(y) +
              " sleep 0.3 click 1");
    });
    EXPECT_EQ(answered.code, 0);
    EXPECT_TRUE(std::regex_search(answered.out, std::regex(R"re("answers":\{"Which database should the shop use\?":"(PostgreSQL|SQLite)"\})re")))
        << answered.out;
    ASSERT_TRUE(alive()) << log_text() << reports();

    for (const auto& [agent, session, folder] : {std::tuple{claude, "tour-claude", "shop"}, {codex, "tour-codex", "site"}})
      hook(agent, event("Stop", session, folder));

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
    ASSERT_TRUE(eventually(link_switch_off, 60s)) << "the phone page's switch is not drawn";
    const auto prompter = [&] {
      std::vector<pid_t> found;
      eventually([&] { return !(found = on_bus("gcr-prompter", bus_)).empty() || !alive(); }, 60s);
      return found.empty() ? pid_t(-1) : found.front();
    };
    click_at(kLinkSwitchX, kLinkSwitchY);
    const pid_t cancelled = prompter();
    ASSERT_GT(cancelled, 0) << "no keyring prompt\n" << log_text() << reports();
    end_process(cancelled);
    ASSERT_TRUE(eventually([&] { return log_text().find("phone link: could not start") != std::string::npos; }, 60s))
        << log_text() << reports();
    ASSERT_TRUE(eventually(link_switch_off, 30s)) << "the switch stayed on";
    click_at(kLinkSwitchX, kLinkSwitchY);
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
    click_at(kLinkSwitchX, kLinkSwitchY);
    ASSERT_TRUE(eventually([&] { return log_text().find("phone link: stopped") != std::string::npos; }, 60s))
        << log_text() << reports();
    ASSERT_TRUE(alive()) << log_text() << reports();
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
  // Left alone until 45 s after its start (where the fault of the tray's stand-in showed within
  // 15 s): ending before counts.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + 45s - std::chrono::steady_clock::now());
  if (left > 0ms) {
    EXPECT_FALSE(test::process_ended(nubix_pid_, left)) << log_text() << reports();
  }
  ASSERT_EQ(::kill(nubix_pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(nubix_pid_, 60s), 0) << log_text() << reports();
  ended_ = true;
}

TEST_F(SanitizedTour, WithAStandInTrayHostThenQuitFromTheTray) {
  test::StandInTrayHost host;
  ASSERT_TRUE(host.ready()) << "the stand-in tray host could not own its name";
  ASSERT_NO_FATAL_FAILURE(tour(false));
  auto item = host.wait_for_item(60s);
  ASSERT_TRUE(item) << "the tray icon never registered with the tray host";
  test::TrayMenuClient menu(*item);
  ASSERT_TRUE(menu.connected());
  ASSERT_TRUE(eventually([&] { return menu.layout().size() >= 18; }, 30s));
  ASSERT_TRUE(menu.click("Quit"));
  EXPECT_EQ(wait_exit(nubix_pid_, 60s), 0) << log_text() << reports();
  ended_ = true;
}

}  // namespace
