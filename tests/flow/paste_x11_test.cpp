// Pasting for real on a private Xvfb display with openbox (tests/support/run-with-window-manager):
// this process owns the clipboard from a GTK main loop of its own, as Nubix does; the receivers are
// a GtkEntry/GtkTextView program (paste_receiver) and xterm, each writing what arrived to a file;
// xclip stands for the other programs that copy and read.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/commands/commands.h"
#include "app/flow/paste.h"
#include "app/flow/pill.h"
#include "app/flow/state.h"
#include "app/foundation/paths.h"
#include "platform/clipboard.h"
#include "platform/synthetic_keys.h"
#include "tests/shell/dispatch_harness.h"
#include "tests/support/gtk_loop.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test::GtkLoop;
using test::shell_quote;

// Another program copies: xclip owns the clipboard until someone else takes it.
void copy_elsewhere(const std::string& text) {
  test::capture("printf %s " + shell_quote(text) + " | xclip -selection clipboard -i >/dev/null 2>&1");
}

std::string clipboard_seen_elsewhere(const std::string& target = "UTF8_STRING") {
  return test::capture("xclip -selection clipboard -o -t " + target + " 2>/dev/null");
}

bool has_line(const fs::path& file, const std::string& line) {
  return ("\n" + test::read_file(file)).find("\n" + line + "\n") != std::string::npos;
}

class Paste : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { loop_ = new GtkLoop; }
  static void TearDownTestSuite() {
    delete loop_;
    loop_ = nullptr;
  }

  void TearDown() override {
    EXPECT_TRUE(test::eventually([] { return pending_clipboard_restores() == 0; }, 30s));
  }

  // A receiver window with the keyboard focus; its report file.
  fs::path start_receiver(const std::string& mode) {
    const char* program = std::getenv("PASTE_RECEIVER");
    EXPECT_NE(program, nullptr);
    const fs::path report = env_.root() / ("receiver-" + std::to_string(++count_));
    receivers_.push_back(std::make_unique<test::Running>());
    receivers_.back()->pid = test::spawn({program ? program : "false", "receiver", mode, report.string()});
    EXPECT_TRUE(test::eventually([&] { return has_line(report, "focus"); }, 30s)) << test::read_file(report);
    return report;
  }

  test::TempEnv env_;
  std::vector<std::unique_ptr<test::Running>> receivers_;
  int count_ = 0;
  static GtkLoop* loop_;
};
GtkLoop* Paste::loop_ = nullptr;

TEST_F(Paste, TextReachesAGtkEntryAndTheOldClipboardComesBack) {
  const fs::path report = start_receiver("entry");
  copy_elsewhere("abc");
  ASSERT_TRUE(test::eventually([] { return clipboard_seen_elsewhere() == "abc"; }));

  EXPECT_EQ(paste_text("Hello"), PasteOutcome::pasted);
  // The key watcher can tell the paste key from the user's, once.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const KeyCode insert = XKeysymToKeycode(d, XK_Insert);
  XCloseDisplay(d);
  EXPECT_TRUE(platform::take_synthetic_key(insert, true));
  EXPECT_TRUE(platform::take_synthetic_key(insert, false));
  EXPECT_FALSE(platform::take_synthetic_key(insert, true));
  EXPECT_TRUE(test::eventually([&] { return has_line(report, "text: Hello"); })) << test::read_file(report);
  EXPECT_TRUE(test::eventually([] { return pending_clipboard_restores() == 0; }));
  EXPECT_EQ(clipboard_seen_elsewhere(), "abc");
  // The restored text is an ordinary copy again.
  EXPECT_EQ(clipboard_seen_elsewhere("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);

}

TEST_F(Paste, TextReachesXterm) {
  const fs::path ready = env_.root() / "xterm-ready";
  const fs::path got = env_.root() / "xterm-got";
  // Raw mode: the five bytes reach head without a line end.
  const std::string script = "stty raw -echo; : > " + shell_quote(ready.string()) + "; head -c 5 > " +
                             shell_quote(got.string());
  test::Running xterm{test::spawn({"/bin/sh", "-c", "exec xterm -T paste-xterm -e sh -c " + shell_quote(script)})};
  ASSERT_TRUE(test::eventually([&] { return fs::exists(ready); }, 30s));
  ASSERT_TRUE(test::eventually_slowly(
      [] { return test::capture("xdotool getactivewindow getwindowname 2>/dev/null") == "paste-xterm\n"; }, 20s));
  copy_elsewhere("abc");
  ASSERT_TRUE(test::eventually([] { return clipboard_seen_elsewhere() == "abc"; }));

  EXPECT_EQ(paste_text("Hello"), PasteOutcome::pasted);
  EXPECT_TRUE(test::eventually([&] { return test::read_file(got) == "Hello"; })) << test::read_file(got);
  EXPECT_TRUE(test::eventually([] { return pending_clipboard_restores() == 0; }));
  EXPECT_EQ(clipboard_seen_elsewhere(), "abc");
}

TEST_F(Paste, ACopyMadeBeforeTheRestoreStays) {
  const fs::path report = start_receiver("entry");
  copy_elsewhere("abc");
  ASSERT_TRUE(test::eventually([] { return clipboard_seen_elsewhere() == "abc"; }));
  // The receiver reads the clipboard when the keystroke reaches it: the other copy comes after
  // that, and well before the restore is due.
  EXPECT_EQ(paste_text("Hello", {.settle = 40ms, .restore = 5000ms}), PasteOutcome::pasted);
  ASSERT_TRUE(test::eventually([&] { return has_line(report, "text: Hello"); })) << test::read_file(report);
  copy_elsewhere("mine");
  ASSERT_TRUE(test::eventually([] { return clipboard_seen_elsewhere() == "mine"; }));
  ASSERT_GT(pending_clipboard_restores(), 0u) << "the restore ran before the other copy was made";
  EXPECT_TRUE(test::eventually([] { return pending_clipboard_restores() == 0; }));
  EXPECT_EQ(clipboard_seen_elsewhere(), "mine");
}

TEST_F(Paste, TwoPastesInQuickSuccessionLeaveTheFirstOnTheClipboard) {
  const fs::path report = start_receiver("entry");
  copy_elsewhere("abc");
  ASSERT_TRUE(test::eventually([] { return clipboard_seen_elsewhere() == "abc"; }));
  // The second paste comes as soon as the first has reached the receiver, long before the first
  // restore.
  const PasteTimings t{.settle = 40ms, .restore = 5000ms};
  EXPECT_EQ(paste_text("one", t), PasteOutcome::pasted);
  ASSERT_TRUE(test::eventually([&] { return has_line(report, "text: one"); })) << test::read_file(report);
  ASSERT_GT(pending_clipboard_restores(), 0u) << "the first restore ran before the second paste";
  EXPECT_EQ(paste_text("two", t), PasteOutcome::pasted);
  EXPECT_TRUE(test::eventually([&] { return has_line(report, "text: onetwo"); })) << test::read_file(report);
  EXPECT_TRUE(test::eventually([] { return pending_clipboard_restores() == 0; }));
  // The first restore found "two" and left it; the second put back what it found: "one".
  EXPECT_EQ(clipboard_seen_elsewhere(), "one");
}

// With no text to put back (a picture was on the clipboard) the dictated text stays, marked to
// stay out of clipboard managers' histories; lines arrive as one block.
TEST_F(Paste, APictureOnTheClipboardIsNotRestoredAndThePastedTextStaysPrivate) {
  const fs::path report = start_receiver("text");
  const fs::path picture = env_.root() / "dot.png";
  test::capture("convert -size 2x2 xc:red " + shell_quote(picture.string()));
  test::capture("xclip -selection clipboard -t image/png -i " + shell_quote(picture.string()) + " >/dev/null 2>&1");
  ASSERT_TRUE(test::eventually(
      [] { return clipboard_seen_elsewhere("TARGETS").find("image/png") != std::string::npos; }));
  EXPECT_EQ(paste_text("first line\nsecond line"), PasteOutcome::pasted);
  EXPECT_TRUE(test::eventually([&] { return has_line(report, "text: first line\\nsecond line"); }))
      << test::read_file(report);
  EXPECT_TRUE(test::eventually([] { return pending_clipboard_restores() == 0; }));
  EXPECT_EQ(clipboard_seen_elsewhere(), "first line\nsecond line");
  EXPECT_NE(clipboard_seen_elsewhere("TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_EQ(clipboard_seen_elsewhere("x-kde-passwordManagerHint"), "secret");
}

TEST_F(Paste, PasteAgainTypesTheNewestDictationAndShowsItOnThePill) {
  const fs::path report = start_receiver("entry");
  auto pill = create_pill(false, {}, FlowPrefs{});
  FlowState flow;
  paste_again(flow);  // nothing dictated yet: nothing happens
  flow.data.last_text = "older";
  flow.data.history.push_back(Entry{.id = "1", .date = 1, .text = "Newest", .app = std::nullopt, .words = 1, .seconds = 1});
  paste_again(flow);
  EXPECT_EQ(pill->snapshot().phase, "pastedAgain");
  EXPECT_TRUE(test::eventually([&] { return has_line(report, "text: Newest"); })) << test::read_file(report);
  EXPECT_TRUE(test::eventually([&] { return pill->snapshot().phase == "idle"; }));

  // Without history (keepDays 0) the last delivered text is the one.
  flow.data.history.clear();
  paste_again(flow);
  EXPECT_TRUE(test::eventually([&] { return has_line(report, "text: Newestolder"); })) << test::read_file(report);
}

// The hub's two commands: copy a history text (an empty one too), paste the newest one again.
TEST_F(Paste, CopyAndPasteAgainCommands) {
  const fs::path report = start_receiver("entry");
  auto pill = create_pill(false, {}, FlowPrefs{});
  test::Harness h{false};
  register_flow_commands(h.dispatcher);
  auto flow = std::make_shared<FlowState>();
  flow->data.history = {Entry{.id = "2", .date = 2, .text = "Again", .app = std::nullopt, .words = 1, .seconds = 1},
                        Entry{.id = "1", .date = 1, .text = "Older", .app = std::nullopt, .words = 1, .seconds = 1}};
  h.states->manage("flow", flow);

  copy_elsewhere("before");
  // xclip takes the selection from its background process: ours must come after it.
  ASSERT_TRUE(test::eventually([] { return clipboard_seen_elsewhere() == "before"; }));
  EXPECT_EQ(h.ok("hub", "flow_copy", Json{{"text", ""}}), true);
  EXPECT_EQ(clipboard_seen_elsewhere(), "");
  EXPECT_EQ(h.ok("hub", "flow_copy", Json{{"text", "Copied text"}}), true);
  EXPECT_EQ(clipboard_seen_elsewhere(), "Copied text");

  EXPECT_TRUE(h.ok("hub", "flow_paste_again").is_null());
  EXPECT_TRUE(test::eventually([&] { return pill->snapshot().phase == "pastedAgain"; }, 10s, 2ms));
  EXPECT_TRUE(test::eventually([&] { return has_line(report, "text: Again"); })) << test::read_file(report);
  register_pill_control(nullptr);
}

// A display server without the XTest extension refuses the paste key.
TEST_F(Paste, AServerWithoutXTestRefusesTheKeystrokes) {
  const fs::path display_file = env_.root() / "display";
  test::Running server{test::spawn({"/bin/sh", "-c",
                                    "exec Xvfb -displayfd 3 -extension XTEST -nolisten tcp -screen 0 320x200x24 3>" +
                                        shell_quote(display_file.string()) + " 2>/dev/null"})};
  ASSERT_TRUE(test::eventually([&] { return test::read_file(display_file).find('\n') != std::string::npos; }, 30s));
  std::string number = test::read_file(display_file);
  number.erase(number.find('\n'));
  const std::string own_display = std::getenv("DISPLAY");
  {
    // The clipboard stays with this process's GTK display; only the keys go to the other server.
    setenv("DISPLAY", (":" + number).c_str(), 1);
    EXPECT_EQ(paste_text("Hello"), PasteOutcome::keystrokes_refused);
    setenv("DISPLAY", own_display.c_str(), 1);
    EXPECT_EQ(pending_clipboard_restores(), 0u);
    EXPECT_NE(test::read_file(local_data_dir() / "nubix.log")
                  .find("flow: paste keystroke failed: the X server refused the keystrokes"),
              std::string::npos);
  }
  EXPECT_EQ(clipboard_seen_elsewhere(), "Hello");
}

}  // namespace
