/*
 * Queues key events for one thread and runs a state machine there that starts, locks, finishes or
 * abandons a recording. Each pass of run_dictation_loop takes one event or timeout, lets handle or
 * timed_out change the state, then calls end_pass for the silence rule and the levels. The running
 * recording sits in current_, while its samples, peak and levels are read under the audio's own
 * mutex. A finished recording is moved to a detached worker, which is counted until it ends.
 */
#include "app/flow/dictation_loop.h"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "app/flow/dictation.h"
#include "app/foundation/events.h"
#include "app/foundation/log.h"
#include "app/foundation/translate.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLevelTick = std::chrono::milliseconds(33);
constexpr double kHoldSeconds = 0.3;
constexpr double kTapWindow = 0.4;
constexpr int64_t kSilentHandsFree = 60;
// At the 16 kHz the level bands are made for, 4000 samples are a quarter of a second.
constexpr size_t kMinSamples = 4000;
constexpr float kMinPeak = 0.004f;

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::atomic<size_t>& deliveries() {
  static auto* n = new std::atomic<size_t>(0);  // workers may outlive everything else
  return *n;
}

}  // namespace

// ---- FlowKeyChannel

FlowKeyChannel::Got FlowKeyChannel::receive(std::optional<Clock::time_point> deadline, FlowKeyEvent& out) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return !events_.empty() || senders_ == 0; };
  if (deadline) {
    if (!ready_.wait_until(lock, *deadline, ready)) return Got::timeout;
  } else {
    ready_.wait(lock, ready);
  }
  // Queued events come before the end: with one event left and no sender, this call returns the
  // event and the next returns closed.
  if (events_.empty()) return Got::closed;
  out = events_.front();
  events_.pop_front();
  return Got::event;
}

bool FlowKeyChannel::push(const FlowKeyEvent& event) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_ended_) return false;
    events_.push_back(event);
  }
  ready_.notify_one();
  return true;
}

void FlowKeyChannel::end_receiver() {
  std::lock_guard lock(mutex_);
  receiver_ended_ = true;
  events_.clear();
}

bool FlowKeyChannel::receiver_ended() const {
  std::lock_guard lock(mutex_);
  return receiver_ended_;
}

void FlowKeyChannel::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void FlowKeyChannel::drop_sender() {
  {
    std::lock_guard lock(mutex_);
    --senders_;
  }
  // The receiver may be waiting without a limit, so it must be woken to see that the count reached
  // zero.
  ready_.notify_all();
}

std::function<bool(const FlowKeyEvent&)> flow_key_sender(std::shared_ptr<FlowKeyChannel> channel) {
  struct Token {
    std::shared_ptr<FlowKeyChannel> channel;
    explicit Token(std::shared_ptr<FlowKeyChannel> c) : channel(std::move(c)) { channel->add_sender(); }
    ~Token() { channel->drop_sender(); }
  };
  // The count hangs on one shared token because std::function copies its callable: however many
  // copies exist, the sender is added once and dropped with the last copy.
  auto token = std::make_shared<Token>(std::move(channel));
  return [token](const FlowKeyEvent& e) { return token->channel->push(e); };
}

// ---- DictationLoop

DictationLoop::DictationLoop(DictationLoopPorts ports, Clock::time_point origin)
    : ports_(std::move(ports)), origin_(origin) {}

double DictationLoop::seconds(Clock::time_point at) const {
  if (at <= origin_) return 0;
  return std::chrono::duration<double>(at - origin_).count();
}

// When the start fails the state is idle, so the later release of the key does nothing.
void DictationLoop::start_holding(double t) {
  current_ = ports_.start();
  if (!current_) {
    state_ = State::idle;
    return;
  }
  state_ = State::holding;
  // mark_ has two meanings: the press time while holding, and in tap_wait the last moment a second
  // press still locks.
  mark_ = t;
}

void DictationLoop::go_hands_free() {
  // A recording already running from a hold or a tap is kept, so what was said before the lock is
  // not lost.
  if (!current_) {
    current_ = ports_.start();
    if (!current_) {
      state_ = State::idle;
      return;
    }
  }
  ports_.set_phase("locked");
  state_ = State::locked;
}

void DictationLoop::cancel() {
  // The dictation is dropped at the end of this block, which stops its capture before the pill
  // returns to idle.
  if (auto running = std::exchange(current_, std::nullopt)) {
    const double age = std::chrono::duration<double>(ports_.now() - running->started).count();
    if (age >= 1.0) ports_.log("flow: a " + fixed(age, 1) + " s dictation was cancelled (Esc, another key or \u2715)");
  }
  ports_.set_phase("idle");
  state_ = State::idle;
}

void DictationLoop::finish() {
  auto running = std::exchange(current_, std::nullopt);
  state_ = State::idle;
  if (!running) {
    ports_.set_phase("idle");
    return;
  }
  stop_capture(running->capture);
  const double duration = std::chrono::duration<double>(ports_.now() - running->started).count();
  std::vector<float> samples;
  float peak = 0;
  if (running->audio) {
    std::lock_guard lock(running->audio->mutex);
    samples = std::exchange(running->audio->samples, {});
    peak = running->audio->peak;
  }
  // Either limit is enough to drop the recording. A loud press of 0.2 s leaves only a log line,
  // while 3 s with a peak of 0.001 also bring up the notice.
  if (samples.size() < kMinSamples || peak < kMinPeak) {
    ports_.log("flow: nothing sent to the model (" + fixed(duration, 1) + " s, loudest " + fixed(peak, 4) + ")");
    ports_.set_phase("idle");
    if (duration >= 1.0 && peak < kMinPeak)
      ports_.notice("mic", "#FF6B6B", translate("Nobody was heard in this recording."),
                    PillButton{translate("Open Settings"), "openSettings"}, std::chrono::seconds(8));
    return;
  }
  // The phase is set before the worker starts; the other way round, "thinking" could overwrite the
  // "idle" of a worker that failed quickly.
  ports_.set_phase("thinking");
  ports_.deliver(FinishedRecording{std::move(samples), running->app, duration, running->capture.lost_sound()});
}

void DictationLoop::quit() {
  current_.reset();
  ports_.set_phase("idle");
  state_ = State::idle;
}

// Press at 10.0 and release at 10.2 is a tap, because 0.2 s is under kHoldSeconds, and mark_
// becomes 10.6. A second press at 10.5 then locks the same recording, while one at 10.7 drops it
// and starts another. A release at 10.4 would have finished the recording instead. An event the
// current state has no use for, such as a repeated Press while holding, changes nothing.
bool DictationLoop::handle(const FlowKeyEvent& event) {
  const double t = seconds(event.at);
  switch (event.kind) {
    case FlowKeyKind::Press:
      if (state_ == State::idle) {
        start_holding(t);
      } else if (state_ == State::tap_wait) {
        if (t <= mark_) {
          ports_.set_phase("locked");
          state_ = State::locked;
        } else {
          // The old capture is dropped before start runs, so the two do not overlap.
          current_.reset();
          start_holding(t);
        }
      } else if (state_ == State::locked) {
        finish();
      }
      break;
    case FlowKeyKind::Release:
      if (state_ == State::holding) {
        if (t - mark_ >= kHoldSeconds) {
          finish();
        } else {
          state_ = State::tap_wait;
          mark_ = t + kTapWindow;
        }
      }
      break;
    case FlowKeyKind::OtherKey:
      // A locked recording goes on here, so the user can type during hands-free.
      if (state_ == State::holding || state_ == State::tap_wait) cancel();
      break;
    case FlowKeyKind::Escape:
      if (state_ != State::idle) cancel();
      break;
    case FlowKeyKind::Dictate:
      if (state_ == State::idle) go_hands_free();
      break;
    case FlowKeyKind::HandsFree:
      if (state_ == State::locked) {
        finish();
      } else {
        go_hands_free();
      }
      break;
    case FlowKeyKind::Finish:
      if (state_ != State::idle || current_) finish();
      break;
    case FlowKeyKind::Cancel:
      cancel();
      break;
    case FlowKeyKind::Stop:
      quit();
      return false;
  }
  return true;
}

void DictationLoop::timed_out() {
  // A press exactly at mark_ still locks, so only a later time cancels.
  if (state_ == State::tap_wait && seconds(ports_.now()) > mark_) cancel();
}

void DictationLoop::end_pass() {
  if (state_ == State::locked && current_) {
    // Silence counts from the last voice, or from the start when none was heard. The cast below
    // cuts fractions: 59.9 s becomes 59 and the recording goes on.
    Clock::time_point since = current_->started;
    if (current_->audio) {
      // This lock has to end before finish is called, because finish takes the same mutex.
      std::lock_guard lock(current_->audio->mutex);
      if (current_->audio->last_voice) since = *current_->audio->last_voice;
    }
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(ports_.now() - since).count();
    if (silent >= kSilentHandsFree) {
      ports_.log("flow: hands-free ended after " + std::to_string(kSilentHandsFree) + " s without a voice");
      finish();
    }
  }
  if (current_ && current_->audio) {
    std::array<float, 9> levels{};
    {
      // The levels are copied under the lock and sent after it, so the port never runs with the
      // audio mutex held.
      std::lock_guard lock(current_->audio->mutex);
      std::copy(std::begin(current_->audio->levels), std::end(current_->audio->levels), levels.begin());
    }
    ports_.bands(levels);
  }
}

void run_dictation_loop(DictationLoop& loop, FlowKeyChannel& channel) {
  for (;;) {
    std::optional<Clock::time_point> deadline;
    // An idle loop sleeps until an event comes. Otherwise the wait is cut short so that the tap
    // window, the silence rule and the levels are handled without any key event.
    if (!loop.waits_forever()) deadline = Clock::now() + kLevelTick;
    FlowKeyEvent event;
    const auto got = channel.receive(deadline, event);
    if (got == FlowKeyChannel::Got::closed) {
      loop.quit();
      break;
    }
    if (got == FlowKeyChannel::Got::timeout) {
      loop.timed_out();
    } else if (!loop.handle(event)) {
      break;
    }
    loop.end_pass();
  }
  channel.end_receiver();
}

namespace {

// The finish worker: delivers, logs a returned error and returns the pill to "idle".
void start_finish_worker(std::shared_ptr<FlowState> flow, FinishedRecording recording) {
  // Counted before the thread exists, so pending_deliveries cannot miss a delivery about to start;
  // the catch below takes it back when no thread could be made.
  ++deliveries();
  try {
    std::thread([flow = std::move(flow), recording = std::move(recording)]() mutable {
      if (auto done = deliver_dictation(*flow, std::move(recording)); !done) {
        app_log("flow: " + done.error());
        update_pill([](PillState& s) { s.phase = "idle"; });
      }
      --deliveries();
    }).detach();
  } catch (const std::system_error& e) {
    --deliveries();
    app_log(std::string("flow: the dictation could not be delivered: ") + e.what());
    update_pill([](PillState& s) { s.phase = "idle"; });
  }
}

}  // namespace

void dictation_loop(std::shared_ptr<FlowState> flow, std::shared_ptr<FlowKeyChannel> channel) {
  pthread_setname_np(pthread_self(), "bravik-flow");
  DictationLoopPorts ports;
  // The ports share ownership of flow, so FlowState lives at least as long as this loop.
  ports.start = [flow] { return start_dictation(*flow); };
  ports.deliver = [flow](FinishedRecording r) { start_finish_worker(flow, std::move(r)); };
  ports.set_phase = [](const std::string& phase) { update_pill([&](PillState& s) { s.phase = phase; }); };
  ports.bands = [](const std::array<float, 9>& levels) {
    event_emitter()->emit_to(kPillLabel, "pill-bands", pill_bands_json(levels));
  };
  ports.notice = [](std::string icon, std::string tint, std::string text, std::optional<PillButton> button,
                    std::chrono::milliseconds duration) {
    show_pill_notice(std::move(icon), std::move(tint), std::move(text), std::move(button), duration);
  };
  ports.log = [](const std::string& line) { app_log(line); };
  ports.now = [] { return Clock::now(); };
  DictationLoop loop(std::move(ports), Clock::now());
  run_dictation_loop(loop, *channel);
}

size_t pending_deliveries() { return deliveries().load(); }
