#pragma once
// The wake-phrase listener, the ear of the voice assistant. While the dictation preference voice
// is on, the speech models are present and "anthropic-api-key" is stored, one thread
// ("bravik-voice") keeps a microphone capture open, cuts the sound into utterances, transcribes
// them with the shared recognizer and waits for "OK Nubix"; the words after it are the question,
// the brain answers it and the pill speaks the answer. The thread shows its progress in the voice
// part of the pill and stays deaf while a dictation phase is on the pill or a meeting is recorded.
//
// start_voice_listener is the one switch: it starts or stops the thread to follow the conditions.
// It is called at start-up, after flow_set_prefs, after every "speech-models" report and after
// "anthropic-api-key" is set or cleared. Without a pill window the listener still runs; an answer
// then only waits out its limit.
#include <functional>
#include <memory>

#include "app/foundation/managed_states.h"
#include "app/voice/brain.h"

// What the listener reaches that is installed at start-up (or by a test): whether a meeting is
// recorded (unset: never), and the brain's reach (its tools, clock and model).
struct VoiceListenerPorts {
  std::function<bool()> notes_recording;
  VoiceBrainEnv brain;
};
void set_voice_listener_ports(VoiceListenerPorts ports);

// Brings the listener in line with the conditions. `states` is the application's managed states
// (the dictation state "flow" gives voice, enabled and mic; none counts as voice off). Logs
// "voice: « OK Nubix » listening" when it starts one and "voice: « OK Nubix » off" when it stops
// one. Any thread; blocks only for the thread start.
void start_voice_listener(const std::shared_ptr<ManagedStates>& states);

// True while a listener is in its slot (read by the recognizer's idle unloader and flow_set_prefs).
bool voice_is_listening();

// Takes the listener out of its slot and raises its stop flag, nothing else (a new microphone:
// start_voice_listener then starts one on it).
void stop_voice_listener();

// Listening threads that have not ended yet, stopped ones included (tests wait for 0).
int voice_loop_threads();
