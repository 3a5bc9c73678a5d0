/*
 * Turns 16 kHz samples into text with timed words, using one speech recognizer that is loaded on
 * demand and shared. transcribe gets the recognizer from a guarded slot, cuts long audio at quiet
 * points, decodes piece by piece and shifts the word times back to the whole recording. Callers
 * hold a shared pointer, so emptying the slot never frees a model in use. A background thread
 * empties the slot after ten minutes without use. Where locks nest, the order is load_lock,
 * slot_mutex, clock_mutex.
 */
#include "app/speech/recognizer.h"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/speech/models.h"
#include "app/speech/sherpa_onnx_c.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ten minutes. The idle thread looks once a minute, so the model leaves roughly 600 to 660 seconds
// after its last use.
constexpr int kIdleLimitSecs = 600;

// The library's decoder over one recognizer object.
class SherpaDecoder final : public SpeechDecoder {
 public:
  explicit SherpaDecoder(const SherpaOnnxOfflineRecognizer* r) : recognizer_(r) {}
  ~SherpaDecoder() override { SherpaOnnxDestroyOfflineRecognizer(recognizer_); }
  // The object owns the raw recognizer, and a copy would destroy it twice.
  SherpaDecoder(const SherpaDecoder&) = delete;
  SherpaDecoder& operator=(const SherpaDecoder&) = delete;

  std::optional<std::string> decode(std::span<const float> samples) const override {
    // One stream per call, destroyed on every way out of the function, including the early
    // returns.
    struct Stream {
      const SherpaOnnxOfflineStream* s;
      ~Stream() {
        if (s) SherpaOnnxDestroyOfflineStream(s);
      }
    } stream{SherpaOnnxCreateOfflineStream(recognizer_)};
    if (!stream.s) return std::nullopt;
    SherpaOnnxAcceptWaveformOffline(stream.s, 16000, samples.data(), static_cast<int32_t>(samples.size()));
    SherpaOnnxDecodeOfflineStream(recognizer_, stream.s);
    const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream.s);
    if (!json) return std::nullopt;
    // The text belongs to the library and must go back through its own destroy function, hence the
    // copy first.
    std::string copy(json);
    SherpaOnnxDestroyOfflineStreamResultJson(json);
    return copy;
  }

 private:
  const SherpaOnnxOfflineRecognizer* recognizer_;
};

// load_lock lets one thread at a time create a model and may be held for long. slot_mutex guards
// the slot and kept_logged. clock_mutex guards last_use, now and listener_running.
struct RecognizerState {
  std::mutex load_lock;
  std::mutex slot_mutex;
  std::optional<Recognizer> slot;
  std::mutex clock_mutex;
  Clock::time_point last_use{};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<bool()> listener_running;
  std::once_flag idle_thread;
  bool kept_logged = false;  // the "kept" line was written; under slot_mutex
};

RecognizerState& state() {
  static auto* s = new RecognizerState();  // lives as long as the process, idle thread included
  return *s;
}

Clock::time_point clock_now() {
  std::function<Clock::time_point()> now;
  {
    std::lock_guard lock(state().clock_mutex);
    now = state().now;
  }
  return now();
}

std::optional<Recognizer> create_recognizer() {
  const ModelSet set = model_set(kRecognizerSet);
  // Digests are checked before the library opens the files, so a damaged model ends in a log line
  // and not in the library's parser.
  if (auto checked = verify_model_digests(set); !checked) {
    app_log("Parakeet could not be loaded");
    app_log("Parakeet: " + checked.error());
    return std::nullopt;
  }
  // The config keeps bare pointers into these four strings, so they must outlive the create call
  // below.
  const std::string encoder = model_file_path(kRecognizerSet, "encoder.int8.onnx");
  const std::string decoder = model_file_path(kRecognizerSet, "decoder.int8.onnx");
  const std::string joiner = model_file_path(kRecognizerSet, "joiner.int8.onnx");
  const std::string tokens = model_file_path(kRecognizerSet, "tokens.txt");
  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config.sample_rate = 16000;
  config.feat_config.feature_dim = 80;
  config.model_config.transducer.encoder = encoder.c_str();
  config.model_config.transducer.decoder = decoder.c_str();
  config.model_config.transducer.joiner = joiner.c_str();
  config.model_config.tokens = tokens.c_str();
  config.model_config.model_type = "nemo_transducer";
  config.model_config.num_threads = recognizer_threads();
  config.model_config.debug = 0;

  const auto started = Clock::now();
  const SherpaOnnxOfflineRecognizer* made = nullptr;
  try {
    // The creation may fail in two ways, by an exception or by a null pointer; both lead to the
    // same "could not be loaded" result.
    made = SherpaOnnxCreateOfflineRecognizer(&config);
  } catch (const std::exception& e) {
    app_log("Parakeet: " + std::string(e.what()));
    made = nullptr;
  }
  if (!made) {
    app_log("Parakeet could not be loaded");
    return std::nullopt;
  }
  Recognizer r = std::make_shared<SherpaDecoder>(made);
  app_log("Parakeet loaded in " + format_elapsed(Clock::now() - started));
  return r;
}

[[noreturn]] void unload_idle_recognizer() {
  pthread_setname_np(pthread_self(), "nubix-model-idl");  // "nubix-model-idle": 15 bytes fit
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    recognizer_idle_tick();
  }
}

std::string trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The mark SentencePiece vocabularies put at the start of a word; three bytes in UTF-8, which is
// why it is compared as a string and not as a char.
constexpr std::string_view kWordMark = "\u2581";

bool starts_word(std::string_view token) { return token.starts_with(' ') || token.starts_with(kWordMark); }

// Removes any mix of leading spaces and marks. A token made of nothing else becomes empty.
std::string strip_marks(std::string_view token) {
  for (;;) {
    if (token.starts_with(' ')) {
      token.remove_prefix(1);
    } else if (token.starts_with(kWordMark)) {
      token.remove_prefix(kWordMark.size());
    } else {
      return std::string(token);
    }
  }
}

}  // namespace

// hardware_concurrency returns 0 when the count is unknown, and then 2 is used. Otherwise the
// count is capped at four: 2 cores give 2 threads, 16 give 4.
int recognizer_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 2;
  return static_cast<int>(std::min(n, 4u));
}

void touch_recognizer() {
  // Read before the lock is taken, because clock_now locks clock_mutex itself.
  const auto now = clock_now();
  std::lock_guard lock(state().clock_mutex);
  state().last_use = now;
}

// Checks the slot, then checks it again under load_lock, so threads that waited for a load take
// its result instead of loading a second copy. A failed load leaves the slot empty and the next
// call tries again.
std::optional<Recognizer> load_recognizer() {
  auto& s = state();
  touch_recognizer();
  {
    std::lock_guard lock(s.slot_mutex);
    if (s.slot) return s.slot;
  }
  if (!models_present(model_set(kRecognizerSet))) return std::nullopt;

  std::lock_guard load(s.load_lock);
  {
    std::lock_guard lock(s.slot_mutex);
    if (s.slot) return s.slot;
  }
  // Runs without slot_mutex, so other threads can still look at the slot during a slow load.
  std::optional<Recognizer> result = create_recognizer();
  {
    std::lock_guard lock(s.slot_mutex);
    s.slot = result;
  }
  // Touched again because loading takes time that should not count as idle.
  touch_recognizer();
  if (result) {
    // The exception is caught inside the callable, so call_once counts as done and a failed thread
    // start is not retried.
    std::call_once(s.idle_thread, [] {
      try {
        std::thread(unload_idle_recognizer).detach();
        app_log("Parakeet: leaves memory after 10 min unused");
      } catch (const std::exception&) {
        // Without the idle thread the model simply stays loaded.
      }
    });
  }
  return result;
}

// Returns at once and loads on a detached thread. Two calls in a row may start two threads;
// load_lock makes the second find the slot filled.
void preload_recognizer(const std::string& reason) {
  auto& s = state();
  touch_recognizer();
  if (!models_present(model_set(kRecognizerSet))) return;
  {
    std::lock_guard lock(s.slot_mutex);
    if (s.slot) return;
  }
  app_log("Parakeet loading for " + reason);
  try {
    std::thread([] { (void)load_recognizer(); }).detach();
  } catch (const std::exception&) {
    // The next transcription loads it instead.
  }
}

// Empties the slot only. A transcription that still holds the recognizer keeps it alive until it
// finishes.
void unload_recognizer() {
  std::optional<Recognizer> dropped;
  {
    std::lock_guard lock(state().slot_mutex);
    dropped.swap(state().slot);
    state().kept_logged = false;
  }
  // `dropped` goes here, outside the lock: freeing a large model takes a moment.
}

void recognizer_idle_tick() {
  auto& s = state();
  std::function<bool()> query;
  {
    std::lock_guard lock(s.clock_mutex);
    query = s.listener_running;
  }
  // Called with no lock held, so the query may use this code's functions itself.
  const bool listening = query && query();
  // Declared before the lock guard, so it is destroyed after the guard: the model is freed with
  // slot_mutex already released.
  std::optional<Recognizer> dropped;
  std::lock_guard lock(s.slot_mutex);
  if (!s.slot) return;
  // The slot itself counts as one holder, so anything above 1 means a caller still has the
  // recognizer.
  const long holders = s.slot->use_count();
  long long unused = 0;
  {
    std::lock_guard clock(s.clock_mutex);
    // An installed clock is called here with slot_mutex and clock_mutex held, so it must not call
    // functions that take either.
    unused = std::chrono::duration_cast<std::chrono::seconds>(s.now() - s.last_use).count();
  }
  if (unused < kIdleLimitSecs || listening || holders > 1) {
    if (unused < kIdleLimitSecs) {
      // Recent use rearms the "kept" message, which is otherwise written once per idle stretch and
      // not every minute.
      s.kept_logged = false;
    } else if (!s.kept_logged) {
      s.kept_logged = true;
      app_log("Parakeet kept after " + std::to_string(unused / 60) + " min unused: " +
              (listening ? "\u00ab OK Nubix \u00bb is listening" : "a transcription holds it"));
    }
    return;
  }
  dropped.swap(s.slot);
  s.kept_logged = false;
  app_log("Parakeet unloaded after " + std::to_string(unused / 60) + " min unused");
}

void set_recognizer_clock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(state().clock_mutex);
  state().now = now ? std::move(now) : [] { return Clock::now(); };
}

void set_voice_listener_query(std::function<bool()> running) {
  std::lock_guard lock(state().clock_mutex);
  state().listener_running = std::move(running);
}

std::optional<Transcript> transcribe(std::span<const float> samples) {
  // This shared pointer lives until the decoding is done and holds off the idle unload meanwhile.
  auto r = load_recognizer();
  if (!r) return std::nullopt;
  return transcribe_with(**r, samples);
}

// Splits the samples into adjoining [first, last) ranges that cover all of them. While more than
// kSegmentMax samples remain, it cuts in the quietest 100 ms window found between 20 and 28
// seconds into the piece.
std::vector<std::pair<size_t, size_t>> segment_bounds(std::span<const float> samples) {
  constexpr size_t kWindow = 1'600, kStep = 800, kFirst = 320'000, kWindows = 159;
  std::vector<std::pair<size_t, size_t>> out;
  const size_t n = samples.size();
  size_t s = 0;
  while (n - s > kSegmentMax) {
    size_t best = s + kFirst;
    double best_energy = 0;
    for (size_t k = 0; k < kWindows; ++k) {
      // With s at 0 the windows start at 320,000 to 446,400 and the last one ends at 448,000.
      // kSegmentMax must not drop below 447,999, or this would read past the samples.
      const size_t start = s + kFirst + kStep * k;
      double energy = 0;
      for (size_t i = start; i < start + kWindow; ++i) energy += static_cast<double>(samples[i]) * samples[i];
      // The strict comparison keeps the earliest of equal windows, so pure silence is cut at
      // 320,800.
      if (k == 0 || energy < best_energy) {
        best_energy = energy;
        best = start;
      }
    }
    // Half a window further on, so the cut falls in the middle of the quiet stretch.
    const size_t cut = best + kStep;
    out.emplace_back(s, cut);
    s = cut;
  }
  if (n > 0) out.emplace_back(s, n);
  return out;
}

std::vector<TranscriptWord> segment_words(const Json& result, double offset, double end) {
  std::vector<TranscriptWord> words;
  const Json& tokens = result["tokens"];
  const Json* stamps = result.contains("timestamps") && result["timestamps"].is_array() ? &result["timestamps"] : nullptr;
  bool have_word = false;
  for (size_t j = 0; j < tokens.size(); ++j) {
    const std::string token = tokens[j].is_string() ? tokens[j].get<std::string>() : "";
    // A token without a numeric timestamp falls back to the start of the segment.
    double t = offset;
    if (stamps && j < stamps->size() && (*stamps)[j].is_number()) t = offset + (*stamps)[j].get<double>();
    if (starts_word(token)) {
      // Stretches the previous word to the start of this one; the maximum keeps its end from
      // moving backwards.
      if (have_word && !std::isnan(t)) words.back().end = std::max(words.back().end, t);
      const std::string text = strip_marks(token);
      if (text.empty()) continue;
      words.push_back({text, t, t + 0.08});
      have_word = true;
    } else if (have_word) {
      words.back().text += token;
      // A token's own length is not known, so 0.08 s is assumed until the next word corrects it.
      words.back().end = t + 0.08;
    } else if (!token.empty()) {
      words.push_back({token, t, t + 0.08});
      have_word = true;
    }
  }
  if (!words.empty()) {
    auto& last = words.back();
    // The last word has no successor to stretch it, so it gets 0.25 s more, limited to the
    // segment's end but never ending before its own start.
    last.end = std::isnan(end) ? last.end + 0.25 : std::max(last.start, std::min(last.end + 0.25, end));
  }
  std::erase_if(words, [](const TranscriptWord& w) { return w.text.empty(); });
  return words;
}

// A segment that is too short, fails to decode or yields malformed JSON is skipped, and the others
// still count. Text and words come from separate fields of the result, so neither is derived from
// the other.
Transcript transcribe_with(const SpeechDecoder& decoder, std::span<const float> samples) {
  Transcript out;
  for (const auto& [first, last] : segment_bounds(samples)) {
    const size_t length = last - first;
    if (length < kSegmentMin) continue;
    auto json = decoder.decode(samples.subspan(first, length));
    if (!json) continue;
    const Json result = read_json_or_discarded(*json);
    if (!result.is_object() || !result.contains("text") || !result["text"].is_string() || !result.contains("tokens") ||
        !result["tokens"].is_array())
      continue;
    // Places the segment in the whole recording: a first sample of 320,800 gives 20.05 s.
    const double offset = static_cast<double>(first) / 16000.0;
    const double end = offset + static_cast<double>(length) / 16000.0;
    auto words = segment_words(result, offset, end);
    const std::string text = trim(result["text"].get<std::string>());
    if (!text.empty()) {
      if (!out.text.empty()) out.text += ' ';
      out.text += text;
    }
    std::move(words.begin(), words.end(), std::back_inserter(out.words));
  }
  return out;
}

// Picks the largest unit that fits and drops trailing zeros, so 1,500,000,000 ns gives "1.5s".
// Negative durations count as 0.
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const long long ns = std::max<long long>(0, elapsed.count());
  long long unit = 1;
  const char* symbol = "ns";
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000;
    symbol = "s";
  } else if (ns >= 1'000'000) {
    unit = 1'000'000;
    symbol = "ms";
  } else if (ns >= 1'000) {
    unit = 1'000;
    symbol = "\u00b5s";
  }
  std::string text = std::to_string(ns / unit);
  if (unit > 1) {
    std::string fraction = std::to_string(ns % unit);
    const size_t digits = unit == 1'000'000'000 ? 9 : unit == 1'000'000 ? 6 : 3;
    // Restores the leading zeros lost in the conversion: 1,020,000 ns leaves 20000, padded to
    // 020000, which gives "1.02ms" and not "1.2ms".
    fraction.insert(0, digits - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
  }
  return text + symbol;
}
