// Speaker attribution and transcript lines: which segment claims a word, where lines break, which
// microphone lines are the loudspeaker's echo, and how the speakers are named and numbered.
#include <gtest/gtest.h>

#include <set>

#include "app/notes/speakers.h"

namespace {

TranscriptWord word(std::string text, double start, double end) { return TranscriptWord{std::move(text), start, end}; }
// A word whose midpoint is at `mid` (half a second long, so that whole midpoints stay exact).
TranscriptWord word_at(double mid, std::string text = "w") { return word(std::move(text), mid - 0.25, mid + 0.25); }
TaggedWord tagged(std::string label, std::string text, double start, double end) {
  return TaggedWord{std::move(label), std::move(text), start, end};
}
Line line(std::string text, double start, double end, std::string speaker = "me") {
  return Line{"", std::move(speaker), start, end, std::move(text)};
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(l.speaker + ": " + l.text);
  return out;
}

TEST(AssignSpeakers, TheSegmentAroundOrNearAWordGivesItsLabel) {
  const std::vector<DiarizationSegment> segments = {{"0", 0.0, 2.0}, {"1", 4.0, 6.0}, {"2", 5.0, 9.0}};
  struct Case {
    double mid;
    std::string label;
    const char* why;
  };
  const std::vector<Case> cases = {
      {1.0, "0", "inside the first segment"},
      {2.0, "0", "on its end"},
      {3.0, "0", "between two segments, 1 s from each: the earlier wins"},
      {3.2, "1", "nearer the second"},
      {5.5, "1", "inside two segments: the first in the list"},
      {10.9, "2", "1.9 s after the last segment"},
      {11.0, "others", "2.0 s after it"},
  };
  for (const Case& c : cases) {
    const auto got = assign_speakers({word_at(c.mid, "x")}, segments, "others");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].label, c.label) << c.why;
    EXPECT_EQ(got[0].text, "x");
    EXPECT_DOUBLE_EQ(got[0].start, c.mid - 0.25);
  }
  EXPECT_EQ(assign_speakers({word_at(1.0)}, {}, "others")[0].label, "others") << "no segments";
}

TEST(GroupIntoLines, PausesSpeakersAndLengthBreakLines) {
  // 1.39 s between end and start: one line; 1.4 s: two.
  auto joined = group_into_lines({tagged("a", "one", 0, 1), tagged("a", "two", 2.39, 3)});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].text, "one two");
  EXPECT_EQ(joined[0].start, 0);
  EXPECT_EQ(joined[0].end, 3);
  EXPECT_EQ(group_into_lines({tagged("a", "one", 0, 1), tagged("a", "two", 2.4, 3)}).size(), 2u);
  EXPECT_EQ(group_into_lines({tagged("a", "one", 0, 1), tagged("b", "two", 1.1, 2)}).size(), 2u) << "another speaker";

  // A monologue without pauses, one word every 0.5 s for 100 s: every line shorter than 40 s.
  std::vector<TaggedWord> talk;
  for (int i = 0; i < 200; ++i) talk.push_back(tagged("a", "w", i * 0.5, i * 0.5 + 0.4));
  const auto lines = group_into_lines(talk);
  ASSERT_EQ(lines.size(), 3u);
  std::set<std::string> ids;
  for (const Line& l : lines) {
    EXPECT_LT(l.end - l.start, 40.0);
    ids.insert(l.id);
  }
  EXPECT_EQ(ids.size(), lines.size()) << "line ids are unique";
}

TEST(TranscriptWords, LowerCaseRunsOfLettersAndDigits) {
  EXPECT_EQ(transcript_words("Hello, WORLD! Ça va? 3rd-try"),
            (std::vector<std::string>{"hello", "world", "ça", "va", "3rd", "try"}));
  EXPECT_TRUE(transcript_words(" ... ").empty());
}

TEST(DropEchoLines, AMicLineMostlyHeardOnTheSystemTrackIsDropped) {
  const std::vector<Line> system = {line("alpha beta gamma zeta", 10, 12, "others")};
  struct Case {
    Line mic;
    bool kept;
    const char* why;
  };
  const std::vector<Case> cases = {
      {line("alpha beta gamma delta epsilon", 13, 14), false, "three of five words within 1.5 s"},
      {line("alpha beta delta epsilon eta", 13, 14), true, "two of five"},
      {line("alpha beta gamma delta epsilon", 13.6, 14), true, "three of five, but 1.6 s after"},
      {line("Gamma.", 12.7, 13), false, "one word 0.7 s after, in another case"},
      {line("Gamma.", 12.9, 13), true, "one word 0.9 s after"},
      {line("...", 11, 11.5), true, "no words"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drop_echo_lines({c.mic}, system).size(), c.kept ? 1u : 0u) << c.why;
  }
}

TEST(BuildSpeakersAndLines, TwoTracks) {
  const std::string me = "Me";
  {
    // No system words: only "Me", even when the microphone said nothing.
    const auto built = build_speakers_and_lines({}, {}, {}, me);
    ASSERT_EQ(built.speakers.size(), 1u);
    EXPECT_EQ(built.speakers[0], (Speaker{"me", "Me", 0, true}));
    EXPECT_TRUE(built.lines.empty());
  }
  {
    // System words without segments and no microphone: no "Me", one other speaker from 2.
    const auto built = build_speakers_and_lines({}, {word("hello", 1, 1.2), word("there", 1.3, 1.5)}, {}, me);
    ASSERT_EQ(built.speakers.size(), 1u);
    EXPECT_EQ(built.speakers[0], (Speaker{"p2", "Person 2", 1, false}));
    EXPECT_EQ(texts(built.lines), (std::vector<std::string>{"p2: hello there"}));
  }
  {
    // Two diarized voices numbered by first appearance in time, the user's line first on a tie.
    const std::vector<DiarizationSegment> segments = {{"1", 0.0, 3.0}, {"0", 5.0, 8.0}};
    const auto built = build_speakers_and_lines({word("me", 5.0, 5.5)},
                                                {word("first", 0.5, 1.0), word("later", 5.0, 5.5), word("again", 9.5, 10)},
                                                segments, me);
    ASSERT_EQ(built.speakers.size(), 3u);
    EXPECT_EQ(built.speakers[1], (Speaker{"p2", "Person 2", 1, false}));
    EXPECT_EQ(built.speakers[2], (Speaker{"p3", "Person 3", 2, false}));
    EXPECT_EQ(texts(built.lines), (std::vector<std::string>{"p2: first", "me: me", "p3: later", "p3: again"}));
  }
}

TEST(BuildSpeakersAndLines, OneRoomNumbersEveryoneFromOne) {
  const std::vector<DiarizationSegment> segments = {{"3", 0.0, 2.0}, {"1", 4.0, 6.0}};
  const auto built =
      build_room_speakers_and_lines({word("a", 0.5, 1), word("b", 4.5, 5), word("c", 20, 21), word("d", 22.8, 23)}, segments);
  ASSERT_EQ(built.speakers.size(), 3u);
  EXPECT_EQ(built.speakers[0], (Speaker{"p1", "Person 1", 1, false}));
  EXPECT_EQ(built.speakers[1], (Speaker{"p2", "Person 2", 2, false}));
  EXPECT_EQ(built.speakers[2], (Speaker{"p3", "Person 3", 3, false})) << "\"others\" is a person of its own";
  EXPECT_EQ(texts(built.lines), (std::vector<std::string>{"p1: a", "p2: b", "p3: c", "p3: d"}));
}

}  // namespace
