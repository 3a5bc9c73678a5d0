#pragma once
// The dictation loop: the one thread ("bravik-flow") that turns key events into dictations. It
// tells a held key (push to talk) from a tap, a tap and a press (hands-free) and another key (the
// dictation is abandoned), streams the levels to the pill while recording, ends hands-free
// recordings after a minute without a voice, drops recordings too short or too quiet, and hands
// every other one to a finish worker. It never transcribes or pastes itself.
//
// DictationLoop is the loop's state and decisions over ports (tests give a clock and fake
// captures); dictation_loop() is the thread body over the real ones.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/flow/os_windows.h"
#include "app/flow/pill.h"
#include "app/flow/state.h"
#include "app/speech/audio.h"

// The running dictation, owned by the loop alone. Dropping it stops its capture.
struct ActiveDictation {
  AudioCapture capture;
  std::optional<RunningApp> app;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<DictationAudio> audio;
};

// What a finish worker gets of a recording worth sending.
struct FinishedRecording {
  std::vector<float> samples;
  std::optional<RunningApp> app;
  double seconds = 0;
  uint32_t lost = 0;
};

// The loop's event channel: any number of senders, one receiver. It is closed for the receiver once
// every sender made by flow_key_sender is gone; a send fails once the receiver has ended.
class FlowKeyChannel {
 public:
  enum class Got { event, timeout, closed };
  // The next event; waits until `deadline`, or without limit when none is given.
  Got receive(std::optional<std::chrono::steady_clock::time_point> deadline, FlowKeyEvent& out);
  bool push(const FlowKeyEvent& event);
  void end_receiver();
  bool receiver_ended() const;

  void add_sender();
  void drop_sender();

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<FlowKeyEvent> events_;
  size_t senders_ = 0;
  bool receiver_ended_ = false;
};
// A sending end; copies share it.
std::function<bool(const FlowKeyEvent&)> flow_key_sender(std::shared_ptr<FlowKeyChannel> channel);

struct DictationLoopPorts {
  std::function<std::optional<ActiveDictation>()> start;  // start_dictation
  std::function<void(FinishedRecording)> deliver;         // starts a finish worker
  std::function<void(const std::string& phase)> set_phase;
  std::function<void(const std::array<float, 9>& levels)> bands;
  std::function<void(std::string icon, std::string tint, std::string text, std::optional<PillButton> button,
                     std::chrono::milliseconds duration)>
      notice;
  std::function<void(const std::string& line)> log;
  std::function<std::chrono::steady_clock::time_point()> now;
};

class DictationLoop {
 public:
  enum class State { idle, holding, tap_wait, locked };

  // `origin`: the instant the loop started; event times count from it.
  DictationLoop(DictationLoopPorts ports, std::chrono::steady_clock::time_point origin);

  // Whether the next wait has no time limit.
  bool waits_forever() const { return state_ == State::idle && !current_; }
  // One event by the state table; false for Stop (the loop has quit).
  bool handle(const FlowKeyEvent& event);
  // A wait that ended without an event.
  void timed_out();
  // The end of every pass: the hands-free silence rule and the level tick.
  void end_pass();
  // Drops the running dictation without a word and returns the pill to "idle".
  void quit();

  State state() const { return state_; }
  bool recording() const { return current_.has_value(); }

 private:
  double seconds(std::chrono::steady_clock::time_point at) const;
  void start_holding(double t);
  void go_hands_free();
  void cancel();
  void finish();

  DictationLoopPorts ports_;
  std::chrono::steady_clock::time_point origin_;
  State state_ = State::idle;
  std::optional<ActiveDictation> current_;
  double mark_ = 0;
};

// Runs the loop over the channel until Stop or the channel closes; 33 ms waits while recording.
void run_dictation_loop(DictationLoop& loop, FlowKeyChannel& channel);

// The thread body of "bravik-flow" with the real ports over this FlowState.
void dictation_loop(std::shared_ptr<FlowState> flow, std::shared_ptr<FlowKeyChannel> channel);

// Finish workers still running.
size_t pending_deliveries();
