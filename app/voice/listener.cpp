/*
 * One detached thread listens for the wake phrase: the capture pushes sound blocks into a queue,
 * the thread takes them out, the detector cuts them into utterances, and a small state machine
 * decides whether a transcript is ignored, opens a question or completes one. The question is
 * answered and spoken on that same thread, so no block is handled meanwhile. The slot says which
 * listener is current; stopping one empties the slot and raises that listener's flag, which its
 * thread reads only between two turns. A stopped thread can therefore still be finishing while its
 * successor already runs.
 */
#include "app/voice/listener.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/flow/pill.h"
#include "app/flow/state.h"
#include "app/flow/text.h"
#include "app/foundation/log.h"
#include "app/foundation/secrets.h"
#include "app/foundation/translate.h"
#include "app/speech/audio.h"
#include "app/speech/models.h"
#include "app/speech/recognizer.h"
#include "app/voice/spoken.h"
#include "app/voice/utterance.h"
#include "app/voice/wake.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The loop runs a turn at least this often when no sound arrives, so the stop flag, the deadlines
// and the pill's expiry are noticed in silence too.
constexpr auto kBlockWait = 300ms;
constexpr auto kQuestionWait = 7s;
constexpr auto kFollowUpWait = 8s;
constexpr auto kAnswerShown = 6s;
constexpr auto kNoticeShown = 5s;

// Shared by the switch and the running thread; the slot holds one reference, the thread the other.
struct WakeListener {
  std::atomic<bool> stop{false};
};

// Process-wide and never destroyed: a listening thread may still run while the program exits.
struct VoiceLoopSlot {
  std::mutex mutex;
  std::shared_ptr<WakeListener> listener;
  // Separate from `mutex`, because start_voice_listener calls listener_ports() while it holds that
  // one; a single mutex would be locked twice by the same thread.
  std::mutex ports_mutex;
  VoiceListenerPorts ports;
  std::atomic<int> threads{0};
};
VoiceLoopSlot& voice_loop_slot() {
  static auto* slot = new VoiceLoopSlot();
  return *slot;
}

// Hands out a copy, so the callbacks run without the lock and may take their time.
VoiceListenerPorts listener_ports() {
  std::lock_guard lock(voice_loop_slot().ports_mutex);
  return voice_loop_slot().ports;
}

bool notes_recording(const VoiceListenerPorts& ports) { return ports.notes_recording && ports.notes_recording(); }

// The thread ended by itself: the slot forgets it unless a newer listener took its place.
void leave_slot(const std::shared_ptr<WakeListener>& me) {
  std::lock_guard lock(voice_loop_slot().mutex);
  if (voice_loop_slot().listener == me) voice_loop_slot().listener.reset();
}

// A dictation owns the microphone and the recognizer while the pill shows one of its phases.
bool dictation_on_pill() {
  const auto pill = pill_control();
  if (!pill) return false;
  const std::string phase = pill->snapshot().phase;
  return phase == "listening" || phase == "locked" || phase == "thinking";
}

// The listener's queue sink. `ended` is raised once the capture thread lets go of the sink: the
// capture has ended, and the listener learns it when the queue runs dry.
AudioSink closing_voice_sink(const std::shared_ptr<AudioBlockQueue>& queue, const std::shared_ptr<std::atomic<bool>>& ended) {
  // The holder does not own the queue's memory; its deleter serves as the signal and runs when the
  // last copy of the sink is destroyed. The deleter's own `queue` keeps the queue alive until
  // then. The flag goes up before close(), so whoever finds the queue closed also finds the flag
  // raised.
  std::shared_ptr<AudioBlockQueue> holder(queue.get(), [queue, ended](AudioBlockQueue*) {
    ended->store(true);
    queue->close();
  });
  return [holder](std::span<const float> block) { voice_audio_callback(*holder, block); };
}

// awaiting_question follows a wake phrase with fewer than two words after it, awaiting_follow_up
// an answer that ended in a question mark. Both run out at deadline_.
enum class Listening { idle, awaiting_question, awaiting_follow_up };

class VoiceLoop {
 public:
  // The ports are copied once, so ports installed later reach only listeners started after that.
  VoiceLoop(std::shared_ptr<FlowState> flow, std::shared_ptr<AudioBlockQueue> queue)
      : flow_(std::move(flow)), queue_(std::move(queue)), ports_(listener_ports()) {}

  // One turn after a block arrived (or the wait for one ran out).
  void turn(std::optional<std::vector<float>> block) {
    // The two expiry checks come before the early returns below, so a shown text or a wait also
    // runs out while the listener is deaf or no block came.
    const auto now = Clock::now();
    if (shown_until_ && now > *shown_until_) {
      set_pill_voice(std::nullopt);
      shown_until_.reset();
    }
    if (state_ != Listening::idle && now > deadline_) {
      idle();
      set_pill_voice(std::nullopt);
    }
    // Deaf while a dictation or a meeting recording uses the microphone and the recognizer.
    if (dictation_on_pill() || notes_recording(ports_)) {
      // Drops the half-collected utterance, so that speech from before and after the deaf time is
      // not joined into one. The block of this turn is dropped with it.
      detector_.reset();
      return;
    }
    if (!block) return;
    detector_.feed(*block);
    for (const auto& utterance : detector_.take_finished()) hear(utterance);
  }

 private:
  // Leaves the pill alone: the callers clear it or show the next phase themselves.
  void idle() {
    state_ = Listening::idle;
    detector_.set_quiet_limit(kQuietLimitNormal);
  }

  void hear(const std::vector<float>& utterance) {
    // An utterance dropped by one of these checks changes neither the state nor the deadline, so
    // noise during a wait neither ends nor prolongs it.
    if (!utterance_worth_transcribing(utterance)) return;
    const auto transcript = transcribe(utterance);
    if (!transcript) return;
    const std::string text = trim_white_space(transcript->text);
    if (text.empty()) return;

    std::string question;
    switch (state_) {
      case Listening::idle: {
        const auto after = find_wake_phrase(text);
        if (!after) return;
        app_log("voice: \u00ab OK Nubix \u00bb heard");
        // "OK Nubix" alone or with one more word waits for the rest; "OK Nubix, what time" has two
        // words after the phrase and is asked at once.
        if (count_words(*after) < 2) {
          // The rest of the question may come in the next utterance.
          state_ = Listening::awaiting_question;
          heard_ = *after;
          deadline_ = Clock::now() + kQuestionWait;
          detector_.set_quiet_limit(kQuietLimitAwaiting);
          // Without this, the expiry left over from an earlier answer would clear the listening
          // pill set on the next line. That pill is cleared by deadline_ instead.
          shown_until_.reset();
          set_pill_voice(PillVoice{"listening", heard_, ""});
          return;
        }
        question = *after;
        break;
      }
      case Listening::awaiting_question:
        // A kept "what" and a new "time is it" give "what time is it"; when nothing was kept, the
        // trim removes the leading space.
        question = trim_white_space(heard_ + " " + text);
        break;
      case Listening::awaiting_follow_up:
        question = text;
        break;
    }
    ask(question);
  }

  void ask(const std::string& question) {
    // First of all, so that each way out of this method, the failed one included, is back at
    // waiting for the wake phrase unless the answer opens a follow-up.
    idle();
    set_pill_voice(PillVoice{"thinking", question, ""});
    const auto answer = voice_brain_turn(conversation_, question, ports_.brain);
    if (!answer || answer->answer.empty()) {
      // An empty answer is no failure when the brain acted: a check mark stands for the missing
      // words.
      const std::string shown = answer && answer->acted
                                    ? "\u2713"
                                    : translate("Nubix couldn't answer: check your Claude key in Dodad \u2192 Chat.");
      set_pill_voice(PillVoice{"speaking", question, shown});
      shown_until_ = Clock::now() + kNoticeShown;
      return;
    }
    set_pill_voice(PillVoice{"speaking", question, answer->answer});
    speak_answer(flow_.get(), answer->answer);
    // What the microphone heard meanwhile was the answer itself.
    detector_.reset();
    // Resetting the detector is not enough: blocks captured during the speech are still queued and
    // would be cut into utterances in later turns.
    while (queue_->receive(0ms)) {
    }
    // Only the very last character counts, so "Shall I? Tell me." opens no follow-up. The deadline
    // is set after speak_answer has returned, so the time spent in it is not taken from the wait.
    if (answer->answer.ends_with('?')) {
      state_ = Listening::awaiting_follow_up;
      deadline_ = Clock::now() + kFollowUpWait;
      detector_.set_quiet_limit(kQuietLimitAwaiting);
      set_pill_voice(PillVoice{"listening", "", answer->answer});
      return;
    }
    shown_until_ = Clock::now() + kAnswerShown;
  }

  std::shared_ptr<FlowState> flow_;
  std::shared_ptr<AudioBlockQueue> queue_;
  const VoiceListenerPorts ports_;
  UtteranceDetector detector_;
  Listening state_ = Listening::idle;
  std::string heard_;
  // Means something only while state_ is not idle.
  Clock::time_point deadline_{};
  // When the text on the pill is to be cleared; unset while no clearing is planned.
  std::optional<Clock::time_point> shown_until_;
  // Lives as long as the loop, so a follow-up is asked in the same conversation and a restarted
  // listener begins a new one.
  VoiceConversation conversation_;
};

void voice_loop(const std::shared_ptr<ManagedStates>& states, const std::shared_ptr<WakeListener>& me) {
  pthread_setname_np(pthread_self(), "bravik-voice");
  const auto flow = states ? states->get<FlowState>("flow") : nullptr;
  std::string mic;
  if (flow) {
    std::lock_guard lock(flow->mutex);
    mic = flow->data.prefs.mic;
  }
  auto queue = std::make_shared<AudioBlockQueue>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto capture = start_capture(mic.empty() ? CaptureSource::microphone() : CaptureSource::named(mic),
                               closing_voice_sink(queue, ended));
  if (!capture) {
    app_log("voice: microphone: " + capture.error());
    // Emptying the slot lets the next start_voice_listener try again; otherwise it would take this
    // ended listener for a running one.
    leave_slot(me);
    return;
  }
  VoiceLoop loop(flow, queue);
  while (!me->stop.load()) {
    auto block = queue->receive(kBlockWait);
    // A wait that ran out is plain silence, and a raised flag alone may still have blocks queued
    // behind it. Only both together mean that the sound is used up.
    if (!block && ended->load()) {
      app_log("voice: microphone stopped");
      leave_slot(me);
      break;
    }
    loop.turn(std::move(block));
  }
  stop_capture(*capture);
  set_pill_voice(std::nullopt);
}

}  // namespace

void set_voice_listener_ports(VoiceListenerPorts ports) {
  std::lock_guard lock(voice_loop_slot().ports_mutex);
  voice_loop_slot().ports = std::move(ports);
}

void start_voice_listener(const std::shared_ptr<ManagedStates>& states) {
  bool voice = false;
  bool dictation = false;
  // The lock ends with this block, so the dictation state's mutex and the slot's mutex are not
  // held together here.
  if (const auto flow = states ? states->get<FlowState>("flow") : nullptr) {
    std::lock_guard lock(flow->mutex);
    voice = flow->data.prefs.voice;
    dictation = flow->data.prefs.enabled;
  }
  VoiceLoopSlot& slot = voice_loop_slot();
  // Held until the new listener is in the slot. A thread that fails at once waits in leave_slot
  // for this lock, and so finds itself there and can take itself out.
  std::lock_guard lock(slot.mutex);
  if (voice && models_present(model_set(kRecognizerSet)) && api_secret("anthropic-api-key")) {
    // Repeated calls are harmless but do not apply a new microphone; for that, stop_voice_listener
    // has to come first.
    if (slot.listener) return;
    auto listener = std::make_shared<WakeListener>();
    try {
      // Counted before the thread exists, so voice_loop_threads() cannot read 0 while one is
      // starting.
      ++slot.threads;
      std::thread([states, listener] {
        voice_loop(states, listener);
        --voice_loop_slot().threads;
      }).detach();
    } catch (const std::system_error&) {
      --slot.threads;  // not reported: the slot keeps the listener
    }
    slot.listener = std::move(listener);
    preload_recognizer("\u00ab OK Nubix \u00bb");
    app_log("voice: \u00ab OK Nubix \u00bb listening");
    return;
  }
  if (!slot.listener) return;
  // Does not wait for the thread, which may first have to finish a question it is answering.
  std::exchange(slot.listener, nullptr)->stop = true;
  // Dictation keeps the recognizer; so does a meeting being recorded.
  if (!dictation && !notes_recording(listener_ports())) unload_recognizer();
  app_log("voice: \u00ab OK Nubix \u00bb off");
}

bool voice_is_listening() {
  std::lock_guard lock(voice_loop_slot().mutex);
  return voice_loop_slot().listener != nullptr;
}

void stop_voice_listener() {
  std::lock_guard lock(voice_loop_slot().mutex);
  if (auto listener = std::exchange(voice_loop_slot().listener, nullptr)) listener->stop = true;
}

int voice_loop_threads() { return voice_loop_slot().threads.load(); }
