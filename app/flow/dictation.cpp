/*
 * Carries a dictation from the microphone to the target application. start_dictation checks the
 * model, opens the capture and returns the live recording with the application that was in front.
 * deliver_dictation takes the finished recording, transcribes it, prepares and perhaps cleans the
 * text, pastes it and records it in the history. FlowState is shared, so its data is copied or
 * changed under its mutex, while capture, transcription, clean-up and pasting run without the
 * lock. The pill shows the phases and failures along the way.
 */
#include "app/flow/dictation.h"

#include <cmath>
#include <cstdio>
#include <thread>

#include "app/flow/cleanup.h"
#include "app/flow/history.h"
#include "app/flow/key_watch.h"
#include "app/flow/text.h"
#include "app/foundation/events.h"
#include "app/foundation/log.h"
#include "app/foundation/secrets.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"
#include "app/speech/models.h"
#include "platform/key_hook.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kNoticeTime = std::chrono::seconds(8);
constexpr auto kPhaseHold = std::chrono::milliseconds(1800);
constexpr auto kKeyPoll = std::chrono::milliseconds(15);

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

void set_phase(const std::string& phase) {
  update_pill([&](PillState& s) { s.phase = phase; });
}

}  // namespace

// Splits 90 Hz to 7 kHz into nine bands with edges evenly spaced on a logarithmic scale, each
// about 1.62 times the last. A pair holds the first bin and the bin after the last. The first
// edges, 90 and 146 Hz, fall at bins 2.88 and 4.67, giving (2, 5); the second band then starts at
// 5, not 4, and gives (5, 8).
std::vector<std::pair<uint64_t, uint64_t>> dictation_band_ranges() {
  constexpr double kBinHz = 31.25;  // 16,000 Hz over 512 points
  double edges[10];
  for (int i = 0; i < 9; ++i) edges[i] = 90.0 * std::pow(7000.0 / 90.0, i / 9.0);
  edges[9] = 6999.999999999999;  // just below 7 kHz, so the last band ends at bin 224
  std::vector<std::pair<uint64_t, uint64_t>> bands;
  uint64_t prev = 1;
  for (int i = 1; i <= 9; ++i) {
    // Starting no earlier than the previous end keeps a bin from belonging to two bands.
    const uint64_t first = std::max<uint64_t>(prev, static_cast<uint64_t>(std::floor(edges[i - 1] / kBinHz)));
    // Gives every band at least one bin and stays within the 256 bins of half the transform.
    const uint64_t end =
        std::min<uint64_t>(256, std::max<uint64_t>(first + 1, static_cast<uint64_t>(std::ceil(edges[i] / kBinHz))));
    bands.emplace_back(first, end);
    prev = end;
  }
  return bands;
}

// One of the shell's own windows in front doesn't count as a target, so the dictation then has no
// application for its style or history entry.
std::optional<RunningApp> dictation_app(std::optional<RunningApp> foreground) {
  if (foreground && is_shell_process(foreground->id)) return std::nullopt;
  return foreground;
}

std::optional<ActiveDictation> start_dictation(FlowState& flow) {
  if (!models_present(model_set(kRecognizerSet))) {
    show_pill_notice("download", "#3B9EFF",
                     translate("Download the voice model first, in Nubix \u2192 Settings \u2192 Recognition."),
                     PillButton{translate("Open Settings"), "openSettings"}, std::chrono::seconds(10));
    return std::nullopt;
  }
  preload_recognizer("dictation");
  std::string mic;
  {
    // Only the preference is copied under the lock; opening the device happens outside it.
    std::lock_guard lock(flow.mutex);
    mic = flow.data.prefs.mic;
  }
  // Shared by the capture's sink and the returned dictation, so either may end first. The bands
  // are filled in before the capture starts, because the sink may run from then on.
  auto audio = std::make_shared<DictationAudio>();
  audio->frame.reserve(DictationAudio::kFrame);
  audio->bands = dictation_band_ranges();
  auto capture = start_capture(mic.empty() ? CaptureSource::microphone() : CaptureSource::named(mic),
                               dictation_sink(audio));
  if (!capture) {
    app_log("flow: microphone: " + capture.error());
    set_phase("failed");
    reset_pill_phase_later("failed", kPhaseHold);
    show_pill_notice("mic", "#FF6B6B",
                     translate("Nubix can't hear you: the microphone is not allowed or not available."), std::nullopt,
                     kNoticeTime);
    return std::nullopt;
  }
  // The application is noted at the start; delivery uses it for the style and the history even if
  // the user has since switched windows.
  std::optional<RunningApp> app = dictation_app(foreground_app());
  set_phase("listening");
  return ActiveDictation{std::move(*capture), std::move(app), Clock::now(), std::move(audio)};
}

// The real transcription, paste and key check. deliver_dictation reaches them only through these
// ports, so a caller can pass others.
DeliveryPorts default_delivery_ports() {
  DeliveryPorts p;
  p.transcribe = [](std::span<const float> samples) { return transcribe(samples); };
  p.paste = [](const std::string& text) { return paste_text(text); };
  p.keys_held = [](std::span<const uint32_t> codes) { return platform::keys_down_mask(codes) != 0; };
  return p;
}

std::expected<void, std::string> deliver_dictation(FlowState& flow, FinishedRecording recording) {
  return deliver_dictation(flow, std::move(recording), default_delivery_ports());
}

// Returns an error when the model isn't loaded or the clipboard refuses the text. Silence and
// refused keystrokes count as success, with the pill telling the user where needed.
std::expected<void, std::string> deliver_dictation(FlowState& flow, FinishedRecording recording,
                                                   const DeliveryPorts& ports) {
  const auto t0 = Clock::now();
  const auto transcript = ports.transcribe(recording.samples);
  if (!transcript) {
    show_pill_notice("mic", "#FF6B6B",
                     translate("The voice model did not load. Open Nubix > Dictation and download it again."),
                     std::nullopt, kNoticeTime);
    return std::unexpected("the voice model is not loaded");
  }
  const std::string text = trim_white_space(transcript->text);
  const std::string suffix = recording.lost ? ", sound lost " + std::to_string(recording.lost) + " times" : "";
  if (text.empty()) {
    app_log("flow: the voice model heard no words in " + fixed(recording.seconds, 1) + " s" + suffix);
    set_phase("idle");
    // A silent recording under one second only leaves a log line and returns the pill to idle.
    if (recording.seconds >= 1.0)
      show_pill_notice("mic", "#FF6B6B",
                       recording.lost
                           ? translate("The PC froze for a moment and the sound came in broken. Say it again.")
                           : translate("No words were heard. Say it again, a little closer to the microphone."),
                       std::nullopt, kNoticeTime);
    return {};
  }

  PreparedText prepared;
  std::vector<uint32_t> key_codes;
  Style style = Style::natural;
  bool cleanup = false;
  std::vector<std::string> vocabulary;
  {
    // Everything the later steps need is copied out here, so the clean-up's network wait doesn't
    // hold the lock.
    std::lock_guard lock(flow.mutex);
    const FlowData& d = flow.data;
    prepared = prepare_dictation_text(text, d.snippets, d.words.replacements, d.words.words);
    style = dictation_style(recording.app ? std::optional(recording.app->id) : std::nullopt, d.styles,
                            d.prefs.defaultStyle);
    cleanup = d.prefs.cleanup;
    vocabulary = d.words.words;
    key_codes = dictation_key_codes(d.prefs.key, d.prefs.customKeys);
  }
  std::optional<std::string> cleaned;
  // clean_up_dictation checks the style and the key again; testing them here avoids queuing a task
  // that would return its input. cleaned stays empty when no clean-up ran.
  if (style != Style::verbatim && cleanup && api_secret("anthropic-api-key")) {
    const std::optional<std::string> app_name = recording.app ? std::optional(recording.app->name) : std::nullopt;
    cleaned = clean_up_dictation_on_runtime(prepared.text, style, app_name, vocabulary);
  }
  // The marks go along because the clean-up prompt keeps them in the text as places for later
  // insertion.
  const std::string final_text = finish_dictation_text(prepared.text, cleaned, prepared.marks);
  const uint64_t words = count_words(final_text);
  app_log("flow: " + std::to_string(words) + " words in " + format_elapsed(Clock::now() - t0) + suffix);

  // The paste must not arrive while the user still holds a modifier of the dictation key.
  for (uint32_t code : key_watch().hands_free_combo()) key_codes.push_back(code);
  // The wait is bounded: once key_wait has passed, the paste goes ahead even with a key still
  // down.
  const auto wait_end = Clock::now() + ports.key_wait;
  while (ports.keys_held(key_codes) && Clock::now() < wait_end) std::this_thread::sleep_for(kKeyPoll);

  const PasteOutcome outcome = ports.paste(final_text);

  std::optional<Entry> entry;
  {
    // The lock was released in between, so preferences are read afresh: a keepDays changed during
    // the clean-up already applies here. Recording comes before the outcome is examined, so a
    // refused paste doesn't lose the words.
    std::lock_guard lock(flow.mutex);
    FlowData& d = flow.data;
    const std::optional<std::string> app_name = recording.app ? std::optional(recording.app->name) : std::nullopt;
    entry = record_dictation(d, {final_text, app_name, recording.seconds}, now_millis());
    // With keepDays at 0 the latest text is held in last_text; an empty result leaves the earlier
    // one in place.
    if (words > 0 && d.prefs.keepDays == 0) d.last_text = final_text;
  }
  // Sent after the lock is released. Null tells the settings page that no entry was returned.
  event_emitter()->emit_to("settings", "flow-history", entry ? entry_json(*entry) : Json(nullptr));

  switch (outcome) {
    case PasteOutcome::pasted:
      set_phase("idle");
      return {};
    case PasteOutcome::keystrokes_refused:
      // The text is already on the clipboard in this case, so the user is told to paste by hand
      // and the call still succeeds.
      set_phase("copied");
      reset_pill_phase_later("copied", kPhaseHold);
      show_pill_notice("clipboard", "#F7B32B",
                       translate("Your words are copied: click where you want them and press Ctrl+V."), std::nullopt,
                       kNoticeTime);
      return {};
    case PasteOutcome::clipboard_refused:
      set_phase("idle");
      return std::unexpected("the clipboard refused the text");
  }
  return {};
}
