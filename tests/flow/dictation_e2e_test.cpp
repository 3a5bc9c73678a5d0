// One dictation end to end on a private X display with openbox (tests/support/run-with-window-manager):
// right Ctrl is held by XTest from this test while the spoken clip plays into the private
// PulseAudio server's "micfeed" (the default microphone), the real recognizer runs the tiny model
// (any loud clip reads "hi there!"), and the text is pasted into an xterm running cat. GTK serves
// the clipboard from a thread of its own, as in Nubix. A loopback Messages API does the clean-up.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "app/flow/dictation_loop.h"
#include "app/flow/files.h"
#include "app/flow/flow_keys.h"
#include "app/flow/history.h"
#include "app/foundation/identity.h"
#include "app/foundation/json_read.h"
#include "app/foundation/paths.h"
#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/speech/models.h"
#include "platform/fake/secret_store.h"
#include "tests/support/gtk_loop.h"
#include "tests/support/program.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/sound_server.h"
#include "tests/support/speech_assets.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Keys {
 public:
  Keys() : d_(XOpenDisplay(nullptr)) {}
  ~Keys() {
    if (d_) XCloseDisplay(d_);
  }
  void send(KeySym sym, bool down) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down ? True : False, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

Json read_json_file(const fs::path& p) {
  auto doc = read_json(test::read_file(p));
  return doc ? *doc : Json();
}

}  // namespace

TEST(DictationEndToEnd, HeldRightCtrlAndSpeechTypeIntoXterm) {
  test::TempEnv env;
  test::SoundServer server{{"module-null-sink sink_name=micfeed channels=1",
                            "module-remap-source source_name=mic master=micfeed.monitor"}};
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.pactl("set-default-source mic"));
  const fs::path table = env.root() / "models.json";
  ASSERT_TRUE(test::make_tiny_recognizer(model_dir(kRecognizerSet), table));
  env.set("NUBIX_MODEL_TABLE", table.string());
  const fs::path clip = env.root() / "hello16k.wav";
  ASSERT_TRUE(test::make_speech_clip(clip));

  test::RawHttpServer messages{[](const std::string&) {
    const std::string body = R"({"content":[{"type":"text","text":"Hello, dear there!"}]})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }};
  env.set("NUBIX_ANTHROPIC_BASE_URL", messages.url("/"));
  env.set("BRAVIK_ANTHROPIC_BASE_URL", std::nullopt);
  auto store = std::make_shared<platform::fake::MemoryCredentialStore>();
  (void)store->write(kAppIdentifier, "anthropic-api-key", "sk-ant-e2e");
  set_credential_store(store);

  test::GtkLoop gtk;
  auto events = std::make_shared<test::RecordingEmitter>();
  set_event_emitter(events);
  auto pill = std::make_shared<PillControl>(false, PillPorts{});
  register_pill_control(pill);

  const fs::path ready = env.root() / "xterm-ready";
  const fs::path got = env.root() / "xterm-got";
  // No line discipline: what is pasted reaches cat at once, without a line end.
  const std::string script =
      "stty -icanon -echo; : > " + test::shell_quote(ready.string()) + "; exec cat > " + test::shell_quote(got.string());
  test::Running xterm{test::spawn({"/bin/sh", "-c", "exec xterm -T dictation-xterm -e sh -c " + test::shell_quote(script)})};
  ASSERT_TRUE(test::eventually([&] { return fs::exists(ready); }, 30s));
  ASSERT_TRUE(test::eventually_slowly(
      [] { return test::capture("xdotool getactivewindow getwindowname 2>/dev/null") == "dictation-xterm\n"; }, 20s));

  auto flow = read_flow_state(flow_folder(), now_millis());
  flow->data.prefs.enabled = true;
  watch_flow_keys(flow);
  const auto log = [] { return test::read_file(local_data_dir() / "nubix.log"); };
  ASSERT_EQ(log().find("the key can't be watched"), std::string::npos) << log();

  Keys keys;
  const auto dictate = [&] {
    keys.send(XK_Control_R, true);
    EXPECT_TRUE(test::eventually([&] { return pill->snapshot().phase == "listening"; }, 30s)) << log();
    EXPECT_EQ(test::capture("LC_ALL=C /usr/bin/paplay --latency-msec=50 -d micfeed '" + clip.string() + "' 2>&1"), "");
    keys.send(XK_Control_R, false);
    EXPECT_TRUE(test::eventually([&] { return pill->snapshot().phase == "thinking" || pill->snapshot().phase == "idle"; }));
    EXPECT_TRUE(test::eventually([] { return pending_deliveries() == 0; }, 60s));
  };

  dictate();
  EXPECT_TRUE(test::eventually([&] { return test::read_file(got) == "hi there!"; })) << test::read_file(got) << log();
  EXPECT_NE(log().find("flow: 2 words in "), std::string::npos) << log();
  EXPECT_EQ(pill->snapshot().phase, "idle");

  const Json history = read_json_file(flow_folder() / "history.json");
  ASSERT_TRUE(history.is_array() && history.size() == 1) << history.dump();
  const Json& entry = history[0];
  std::vector<std::string> keys_in_order;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys_in_order.push_back(it.key());
  std::sort(keys_in_order.begin(), keys_in_order.end());
  EXPECT_EQ(keys_in_order, (std::vector<std::string>{"app", "date", "id", "seconds", "text", "words"}));
  EXPECT_EQ(entry["text"], "hi there!");
  EXPECT_EQ(entry["app"], "Xterm");
  EXPECT_EQ(entry["words"], 2);
  EXPECT_GT(entry["seconds"].get<double>(), 3.0);  // the clip is 3.9 s

  const std::string today = day_key(local_date(now_millis()));
  Json stats = read_json_file(flow_folder() / "stats.json");
  EXPECT_EQ(stats["days"][today]["words"], 2) << stats.dump();
  EXPECT_EQ(stats["days"][today]["dictations"], 1);
  EXPECT_EQ(stats["apps"], Json({{"Xterm", 2}}));
  auto sent = events->named("flow-history");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["text"], "hi there!");

  // keepDays 0: the words count, nothing is kept, "flow-history" carries null.
  {
    std::lock_guard lock(flow->mutex);
    flow->data.prefs.keepDays = 0;
  }
  dictate();
  EXPECT_TRUE(test::eventually([&] { return test::read_file(got) == "hi there!hi there!"; })) << test::read_file(got);
  EXPECT_EQ(read_json_file(flow_folder() / "history.json").size(), 1u);
  stats = read_json_file(flow_folder() / "stats.json");
  EXPECT_EQ(stats["days"][today]["dictations"], 2);
  sent = events->named("flow-history");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].payload.is_null());

  // The clean-up by Claude: a replacement makes the transcript three words long, the fake Messages
  // API tidies it, and the tidied text is what reaches the xterm.
  {
    std::lock_guard lock(flow->mutex);
    flow->data.prefs.cleanup = true;
    flow->data.words.replacements = {Replacement{"r1", "hi", "hello dear"}};
  }
  dictate();
  EXPECT_TRUE(test::eventually([&] { return test::read_file(got) == "hi there!hi there!Hello, dear there!"; }))
      << test::read_file(got) << log();
  const Json asked = Json::parse(messages.last_body(), nullptr, false);
  EXPECT_EQ(asked["model"], "claude-haiku-4-5");
  EXPECT_EQ(asked["messages"][0]["content"], "<dictation>\nhello dear there!\n</dictation>");

  stop_flow_keys(*flow);
  register_pill_control(nullptr);
  set_event_emitter(nullptr);
  set_credential_store(nullptr);
}
