#pragma once
// One dictation from start to delivery. start_dictation runs on the loop thread when the user
// begins: it checks the speech model, warms the recognizer up, opens the microphone with the
// dictation sink and notes the application the user types in. deliver_dictation runs on a finish
// worker: it transcribes, runs the text pipeline, waits until the dictation keys are let go,
// pastes, counts the dictation in the statistics and the history and says what went wrong.
// A dictation never fails towards a page: every failure ends in a pill notice or a log line.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/flow/dictation_loop.h"
#include "app/flow/paste.h"
#include "app/speech/recognizer.h"

// (first bin, end bin) of the nine level bands over a 512-point transform at 16 kHz.
std::vector<std::pair<uint64_t, uint64_t>> dictation_band_ranges();

// The application a dictation goes to: none for the desktop's shell and this program.
std::optional<RunningApp> dictation_app(std::optional<RunningApp> foreground);

// Nothing when the model is missing or the microphone cannot be opened (the user has been told).
std::optional<ActiveDictation> start_dictation(FlowState& flow);

// What a delivery uses of the world; tests replace parts.
struct DeliveryPorts {
  std::function<std::optional<Transcript>(std::span<const float>)> transcribe;
  std::function<PasteOutcome(const std::string&)> paste;
  // Whether any of the keys is down now.
  std::function<bool(std::span<const uint32_t>)> keys_held;
  std::chrono::milliseconds key_wait{1000};
};
DeliveryPorts default_delivery_ports();

// The error text goes to the worker's log line ("the voice model is not loaded", "the clipboard
// refused the text").
std::expected<void, std::string> deliver_dictation(FlowState& flow, FinishedRecording recording,
                                                   const DeliveryPorts& ports);
std::expected<void, std::string> deliver_dictation(FlowState& flow, FinishedRecording recording);
