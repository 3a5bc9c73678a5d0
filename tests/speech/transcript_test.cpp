// How transcribe() cuts long input and builds timed words, over a scripted decoder that records
// what it was given and answers with prepared results.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "app/speech/recognizer.h"

namespace {

// Each decode() call takes the next prepared answer, where nullopt plays a failed decode. Once
// they run out, further calls get a readable result with no text and no tokens. decode() is const,
// so what it changes is mutable.
class ScriptedDecoder final : public SpeechDecoder {
 public:
  explicit ScriptedDecoder(std::deque<std::optional<std::string>> answers = {}) : answers_(std::move(answers)) {}
  std::optional<std::string> decode(std::span<const float> samples) const override {
    std::lock_guard lock(mutex_);
    lengths.push_back(samples.size());
    if (answers_.empty()) return R"({"text":"","tokens":[]})";
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  mutable std::vector<size_t> lengths;

 private:
  mutable std::mutex mutex_;
  mutable std::deque<std::optional<std::string>> answers_;
};

// Alternating signs give every window of even length the same energy, so only a stretch zeroed
// afterwards is quieter.
std::vector<float> loud(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (i % 2 ? 0.4f : -0.4f);
  return v;
}

TEST(SegmentCuts, WhereLongInputIsCut) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    // Half-open sample ranges: each begins where the one before ended, and the last ends at the
    // buffer's length.
    std::vector<std::pair<size_t, size_t>> want;
  };
  std::vector<Case> cases;
  cases.push_back({"exactly 28 s is one piece", std::vector<float>(448'000, 0.1f), {{0, 448'000}}});
  // One sample over 448,000 forces a cut. The windows compared are 1,600 samples long and start at
  // 320,000 + 800k; the cut falls 800 samples into the chosen one, here at 320,800.
  cases.push_back({"silence is cut in the middle of the first window", std::vector<float>(448'001, 0.0f),
                   {{0, 320'800}, {320'800, 448'001}}});
  {
    auto s = loud(448'001);
    std::fill(s.begin() + 400'000, s.begin() + 401'600, 0.0f);  // the window at k = 100
    cases.push_back({"the quiet window wins", std::move(s), {{0, 400'800}, {400'800, 448'001}}});
  }
  {
    auto s = loud(448'001);
    std::fill(s.begin() + 446'400, s.begin() + 448'000, 0.0f);  // the last window, k = 158
    cases.push_back({"the latest cut leaves 801 samples", std::move(s), {{0, 447'200}, {447'200, 448'001}}});
  }
  {
    // After the first cut 679,200 samples remain, still too many for one piece, so the search
    // starts over from there and cuts at 641,600. The last 358,400 fit.
    auto s = loud(1'000'000);
    cases.push_back({"equal energies: the earliest window; then again from the cut", std::move(s),
                     {{0, 320'800}, {320'800, 641'600}, {641'600, 1'000'000}}});
  }
  for (const auto& c : cases) EXPECT_EQ(segment_bounds(c.samples), c.want) << c.name;
  EXPECT_TRUE(segment_bounds({}).empty());
}

TEST(SegmentCuts, ShortPiecesAreSkippedAndEachPieceIsDecodedOnce) {
  auto s = loud(448'001);
  std::fill(s.begin() + 446'400, s.begin() + 448'000, 0.0f);
  ScriptedDecoder decoder({R"({"text":" hi ","tokens":[" hi"],"timestamps":[0.5]})"});
  const Transcript t = transcribe_with(decoder, s);
  EXPECT_EQ(decoder.lengths, std::vector<size_t>{447'200});  // the 801-sample rest is skipped
  EXPECT_EQ(t.text, "hi");

  ScriptedDecoder none;
  // Just under a quarter of a second at 16 kHz: the decoder is not called at all.
  const Transcript empty = transcribe_with(none, std::vector<float>(3'999, 0.3f));
  EXPECT_TRUE(none.lengths.empty());
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.words.empty());
}

TEST(SegmentCuts, SecondPieceWordsCountFromTheWholeBufferAndBadResultsAreSkipped) {
  ScriptedDecoder decoder({R"({"text":"one","tokens":["\u2581one"],"timestamps":[1.0]})", std::nullopt,
                           R"({"text":"three","tokens":[" three"],"timestamps":[2.0],"durations":[0.1]})"});
  const Transcript t = transcribe_with(decoder, std::vector<float>(1'000'000, 0.0f));
  ASSERT_EQ(decoder.lengths.size(), 3u);
  EXPECT_EQ(t.text, "one three");
  ASSERT_EQ(t.words.size(), 2u);
  EXPECT_EQ(t.words[0].text, "one");
  EXPECT_DOUBLE_EQ(t.words[0].start, 1.0);
  EXPECT_EQ(t.words[1].text, "three");
  // 641,600 samples are 40.1 s, so 2.0 s within the piece becomes 42.1 s; the failed middle piece
  // still counts in the time.
  EXPECT_DOUBLE_EQ(t.words[1].start, 641'600 / 16'000.0 + 2.0);

  // Tokens without a text, JSON that is not an object, and no JSON at all: each costs its own
  // piece and does not fail the call.
  ScriptedDecoder unreadable({R"({"tokens":[" a"]})", R"([1,2])", R"(not json)"});
  const Transcript u = transcribe_with(unreadable, std::vector<float>(1'000'000, 0.0f));
  EXPECT_EQ(u.text, "");
  EXPECT_TRUE(u.words.empty());
}

TEST(SegmentWords, TokensBecomeTimedWords) {
  struct Case {
    const char* name;
    const char* result;
    // The piece's start and end in seconds within the whole buffer; token timestamps count from
    // the start, so 0.4 with offset 1 gives 1.4.
    double offset, end;
    std::vector<TranscriptWord> want;
  };
  // A word ends where the next begins, yet lasts 0.08 s when both begin together. The last word
  // ends 0.33 s after its last token's timestamp, but not past the piece: in the second case 3.33
  // becomes 3.2.
  const Case cases[] = {
      {"markers begin words; other tokens extend them",
       R"({"text":"","tokens":["\u2581hel","lo"," world","!"],"timestamps":[0.1,0.2,0.5,0.6]})", 0, 10,
       {{"hello", 0.1, 0.5}, {"world!", 0.5, 0.6 + 0.08 + 0.25}}},
      {"no timestamps: every word at the piece start, the last end capped by the piece",
       R"({"text":"","tokens":[" a"," b"]})", 3, 3.2, {{"a", 3, 3.08}, {"b", 3, 3.2}}},
      {"no timestamps in a long piece: the last word ends 0.33 s after the start",
       R"({"text":"","tokens":[" a"]})", 3, 30, {{"a", 3, 3.33}}},
      {"a lone marker begins nothing; what follows joins the word before",
       R"({"text":"","tokens":[" go","\u2581","ne"],"timestamps":[0.1,0.2,0.3]})", 0, 10, {{"gone", 0.1, 0.3 + 0.08 + 0.25}}},
      {"the first token without a marker still begins a word",
       R"({"text":"","tokens":["ok"," then"],"timestamps":[0.0,0.4]})", 1, 10, {{"ok", 1.0, 1.4}, {"then", 1.4, 1.4 + 0.33}}},
      {"a lone marker first: the next token still begins a word",
       R"({"text":"","tokens":["\u2581","x"],"timestamps":[0.0,0.4]})", 0, 10, {{"x", 0.4, 0.4 + 0.33}}},
  };
  for (const auto& c : cases) {
    const auto words = segment_words(Json::parse(c.result), c.offset, c.end);
    // Stops here on a wrong count, since the loop indexes both lists by the same i.
    ASSERT_EQ(words.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.want[i].text) << c.name;
      EXPECT_NEAR(words[i].start, c.want[i].start, 1e-9) << c.name;
      EXPECT_NEAR(words[i].end, c.want[i].end, 1e-9) << c.name;
    }
  }
}

// The unit is the largest that gives at least 1, and trailing zeros are dropped: 12,000 ns reads
// as 12 µs and 2 s has no decimal point.
TEST(ElapsedText, UnitsAsTheLogShowsThem) {
  using namespace std::chrono;
  EXPECT_EQ(format_elapsed(milliseconds(1'500)), "1.5s");
  EXPECT_EQ(format_elapsed(seconds(2)), "2s");
  EXPECT_EQ(format_elapsed(microseconds(42'250)), "42.25ms");
  EXPECT_EQ(format_elapsed(nanoseconds(12'000)), "12\u00b5s");
  EXPECT_EQ(format_elapsed(nanoseconds(100)), "100ns");
}

}  // namespace
