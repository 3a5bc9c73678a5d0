// The dictation loop's decisions over a hand-moved clock and captures that record nothing: the
// tests fill the recording's samples and peak themselves.
#include <gtest/gtest.h>

#include "app/flow/dictation_loop.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using K = FlowKeyKind;
using S = DictationLoop::State;

namespace {

const Clock::time_point Origin = Clock::time_point() + 5000s;

Clock::time_point at(double seconds) {
  return Origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Rig {
  Clock::time_point now = Origin;
  int starts = 0;
  bool start_fails = false;
  std::vector<std::string> phases, logs, notices;
  std::vector<FinishedRecording> sent;
  size_t band_ticks = 0;
  std::shared_ptr<DictationAudio> audio;
  // What the next recording holds when it finishes.
  size_t samples = 16'000;
  float peak = 0.5f;
  DictationLoop loop{ports(), Origin};

  DictationLoopPorts ports() {
    DictationLoopPorts p;
    p.start = [this]() -> std::optional<ActiveDictation> {
      ++starts;
      if (start_fails) return std::nullopt;
      audio = std::make_shared<DictationAudio>();
      audio->samples.assign(samples, 0.1f);
      audio->peak = peak;
      return ActiveDictation{AudioCapture{}, RunningApp{"xterm", "Xterm"}, now, audio};
    };
    p.deliver = [this](FinishedRecording r) { sent.push_back(std::move(r)); };
    p.set_phase = [this](const std::string& phase) { phases.push_back(phase); };
    p.bands = [this](const std::array<float, 9>&) { ++band_ticks; };
    p.notice = [this](std::string icon, std::string, std::string text, std::optional<PillButton> b,
                      std::chrono::milliseconds d) {
      notices.push_back(icon + "|" + text + "|" + (b ? b->action_id : "") + "|" + std::to_string(d.count()));
    };
    p.log = [this](const std::string& line) { logs.push_back(line); };
    p.now = [this] { return now; };
    return p;
  }

  // One pass with an event at time t (the clock moves there first).
  void event(K kind, double t) {
    now = std::max(now, at(t));
    loop.handle({kind, at(t)});
    loop.end_pass();
  }
  void timeout(double t) {
    now = at(t);
    loop.timed_out();
    loop.end_pass();
  }
};

}  // namespace

TEST(DictationLoop, HoldTapAndHandsFree) {
  {  // 10.00 / 10.35: held long enough, sent with its duration and app
    Rig r;
    r.event(K::Press, 10.00);
    EXPECT_EQ(r.loop.state(), S::holding);
    r.event(K::Release, 10.35);
    EXPECT_EQ(r.loop.state(), S::idle);
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_NEAR(r.sent[0].seconds, 0.35, 1e-6);
    EXPECT_EQ(r.sent[0].samples.size(), 16'000u);
    EXPECT_EQ(r.sent[0].app->name, "Xterm");
    EXPECT_EQ(r.phases, (std::vector<std::string>{"thinking"}));
    EXPECT_TRUE(r.loop.waits_forever());
  }
  {  // exactly 0.3 s counts as a hold
    Rig r;
    r.event(K::Press, 10.00);
    r.event(K::Release, 10.30);
    EXPECT_EQ(r.sent.size(), 1u);
  }
  {  // 10.00 / 10.29: a tap; dropped silently at the first timeout after 10.69
    Rig r;
    r.event(K::Press, 10.00);
    r.event(K::Release, 10.29);
    EXPECT_EQ(r.loop.state(), S::tap_wait);
    r.timeout(10.69);
    EXPECT_EQ(r.loop.state(), S::tap_wait);  // the window end itself still counts
    r.timeout(10.70);
    EXPECT_EQ(r.loop.state(), S::idle);
    EXPECT_FALSE(r.loop.recording());
    EXPECT_TRUE(r.sent.empty());
    EXPECT_TRUE(r.logs.empty());
    EXPECT_EQ(r.phases, (std::vector<std::string>{"idle"}));
  }
  {  // tap released at 10.20, press at 10.55: hands-free; that press's release changes nothing
    Rig r;
    r.event(K::Press, 10.00);
    r.event(K::Release, 10.20);
    r.event(K::Press, 10.55);
    EXPECT_EQ(r.loop.state(), S::locked);
    EXPECT_EQ(r.phases, (std::vector<std::string>{"locked"}));
    r.event(K::Release, 10.70);
    EXPECT_EQ(r.loop.state(), S::locked);
    EXPECT_EQ(r.starts, 1);
    r.event(K::OtherKey, 11.0);  // ignored while hands-free
    EXPECT_EQ(r.loop.state(), S::locked);
    r.event(K::Press, 12.0);     // the next press ends it
    EXPECT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.loop.state(), S::idle);
  }
  {  // a second press stamped after the window but handled before a timeout: a new dictation
    Rig r;
    r.event(K::Press, 10.00);
    r.event(K::Release, 10.20);
    r.event(K::Press, 10.65);
    EXPECT_EQ(r.loop.state(), S::holding);
    EXPECT_EQ(r.starts, 2);
    EXPECT_TRUE(r.logs.empty());
  }
  {  // the hands-free key while holding; Dictate from idle; HandsFree ends a locked one
    Rig r;
    r.event(K::Press, 10.00);
    r.event(K::HandsFree, 10.50);
    EXPECT_EQ(r.loop.state(), S::locked);
    r.event(K::Release, 10.80);
    EXPECT_EQ(r.loop.state(), S::locked);
    r.event(K::HandsFree, 12.00);
    EXPECT_EQ(r.sent.size(), 1u);
    r.event(K::Dictate, 13.00);
    EXPECT_EQ(r.loop.state(), S::locked);
    EXPECT_EQ(r.phases.back(), "locked");
    r.event(K::Finish, 14.00);
    EXPECT_EQ(r.sent.size(), 2u);
  }
  {  // a start that fails leaves the loop idle
    Rig r;
    r.start_fails = true;
    r.event(K::Press, 10.00);
    EXPECT_EQ(r.loop.state(), S::idle);
    r.event(K::Dictate, 11.00);
    EXPECT_EQ(r.loop.state(), S::idle);
    EXPECT_TRUE(r.loop.waits_forever());
  }
}

TEST(DictationLoop, CancelsAndTheirLogLine) {
  struct Case {
    K kind;
    S from;
    bool cancels;
  };
  for (const Case& c : std::vector<Case>{{K::OtherKey, S::holding, true},
                                         {K::OtherKey, S::tap_wait, true},
                                         {K::OtherKey, S::locked, false},
                                         {K::Escape, S::holding, true},
                                         {K::Escape, S::locked, true},
                                         {K::Cancel, S::tap_wait, true},
                                         {K::Cancel, S::locked, true}}) {
    Rig r;
    r.event(K::Press, 10.00);
    if (c.from == S::tap_wait) r.event(K::Release, 10.10);
    if (c.from == S::locked) r.event(K::HandsFree, 10.10);
    ASSERT_EQ(r.loop.state(), c.from);
    r.event(c.kind, 11.43);
    EXPECT_EQ(r.loop.state(), c.cancels ? S::idle : c.from) << int(c.kind) << " " << int(c.from);
    EXPECT_EQ(r.loop.recording(), !c.cancels);
    EXPECT_TRUE(r.sent.empty());
    if (c.cancels) {
      EXPECT_EQ(r.logs, (std::vector<std::string>{"flow: a 1.4 s dictation was cancelled (Esc, another key or \u2715)"}));
      EXPECT_EQ(r.phases.back(), "idle");
    }
  }
  {  // under a second: no line
    Rig r;
    r.event(K::Press, 10.00);
    r.event(K::Escape, 10.90);
    EXPECT_TRUE(r.logs.empty());
    EXPECT_EQ(r.loop.state(), S::idle);
  }
  {  // Stop during hands-free: dropped without a line, phase idle, the loop ends
    Rig r;
    r.event(K::Dictate, 10.00);
    EXPECT_FALSE(r.loop.handle({K::Stop, at(70.0)}));
    EXPECT_FALSE(r.loop.recording());
    EXPECT_TRUE(r.logs.empty());
    EXPECT_EQ(r.phases.back(), "idle");
  }
}

TEST(DictationLoop, ShortQuietAndSilentHandsFreeRecordings) {
  {  // a 2 s recording whose loudest sample is 0.0035: not sent, the notice
    Rig r;
    r.peak = 0.0035f;
    r.event(K::Press, 10.00);
    r.event(K::Release, 12.00);
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(r.logs, (std::vector<std::string>{"flow: nothing sent to the model (2.0 s, loudest 0.0035)"}));
    EXPECT_EQ(r.notices, (std::vector<std::string>{"mic|Nobody was heard in this recording.|openSettings|8000"}));
    EXPECT_EQ(r.phases.back(), "idle");
  }
  {  // 0.2 s of loud speech (3,200 samples): not sent, logged, no notice
    Rig r;
    r.samples = 3'200;
    r.event(K::Dictate, 10.00);
    r.event(K::Finish, 10.20);
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(r.logs, (std::vector<std::string>{"flow: nothing sent to the model (0.2 s, loudest 0.5000)"}));
    EXPECT_TRUE(r.notices.empty());
  }
  {  // hands-free without a voice: ended after 60 s, dropped as too quiet, the notice
    Rig r;
    r.peak = 0.001f;
    r.event(K::Dictate, 10.00);
    r.timeout(69.9);
    EXPECT_TRUE(r.loop.recording());
    EXPECT_GT(r.band_ticks, 0u);
    r.timeout(70.0);
    EXPECT_FALSE(r.loop.recording());
    EXPECT_EQ(r.logs, (std::vector<std::string>{"flow: hands-free ended after 60 s without a voice",
                                                "flow: nothing sent to the model (60.0 s, loudest 0.0010)"}));
    EXPECT_EQ(r.notices.size(), 1u);
  }
  {  // a voice heard late moves the minute on
    Rig r;
    r.event(K::Dictate, 10.00);
    {
      std::lock_guard lock(r.audio->mutex);
      r.audio->last_voice = at(50.0);
    }
    r.timeout(100.0);
    EXPECT_TRUE(r.loop.recording());
    r.timeout(110.0);
    EXPECT_FALSE(r.loop.recording());
    EXPECT_EQ(r.sent.size(), 1u);
  }
}

TEST(DictationLoop, ChannelClosesWithTheLastSender) {
  auto channel = std::make_shared<FlowKeyChannel>();
  auto a = flow_key_sender(channel);
  auto b = a;  // a copy is the same sender
  auto c = flow_key_sender(channel);
  EXPECT_TRUE(a({K::Press, Origin}));
  FlowKeyEvent got;
  EXPECT_EQ(channel->receive(std::nullopt, got), FlowKeyChannel::Got::event);
  EXPECT_EQ(got.kind, K::Press);
  EXPECT_EQ(channel->receive(Clock::now() + 1ms, got), FlowKeyChannel::Got::timeout);
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(channel->receive(Clock::now() + 1ms, got), FlowKeyChannel::Got::timeout);
  EXPECT_TRUE(c({K::Release, Origin}));
  c = nullptr;
  EXPECT_EQ(channel->receive(std::nullopt, got), FlowKeyChannel::Got::event);  // what was sent still arrives
  EXPECT_EQ(channel->receive(std::nullopt, got), FlowKeyChannel::Got::closed);
  channel->end_receiver();
  auto late = flow_key_sender(channel);
  EXPECT_FALSE(late({K::Press, Origin}));
}
