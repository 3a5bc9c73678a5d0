#pragma once
// The final speakers and lines of a call: every timed word gets a speaker label (the microphone's
// words are "me"; the other track's words take the label of the diarized segment around them or
// near them, else "others"), consecutive words of one speaker become lines, microphone lines that
// only echo what the loudspeaker played are dropped, and the speakers are named ("Me", then
// "Person 2", "Person 3"… in order of first appearance). Both tracks start at the same instant.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/notes/note.h"
#include "app/speech/recognizer.h"

// One speaker turn found by the diarizer: its speaker index in decimal and its span in seconds.
struct DiarizationSegment {
  std::string label;
  double start = 0;
  double end = 0;
  bool operator==(const DiarizationSegment&) const = default;
};

struct TaggedWord {
  std::string label;
  std::string text;
  double start = 0;
  double end = 0;
};

inline constexpr double kNearSegment = 2.0;     // a word this far from every segment is "others"
inline constexpr double kLinePause = 1.4;       // a pause this long starts a new line
inline constexpr double kLineSpan = 40.0;       // no line spans this long
inline constexpr double kEchoOverlap = 1.5;     // how near a system line must be to echo a mic line
inline constexpr double kEchoOneWord = 0.8;     // the same for a one-word mic line
inline constexpr double kEchoShare = 0.6;       // share of a mic line's words heard on the system track

// Each word's label by the midpoint of its span: the first segment holding it, else the nearest
// segment (the earlier on a tie) when nearer than 2 s, else `default_label`.
std::vector<TaggedWord> assign_speakers(const std::vector<TranscriptWord>& words,
                                        const std::vector<DiarizationSegment>& segments,
                                        const std::string& default_label);
// Consecutive words of one label, each less than 1.4 s after the line's end and ending less than
// 40 s after its start, make one line (text joined by spaces; speaker = the label; new ids).
std::vector<Line> group_into_lines(const std::vector<TaggedWord>& words);
// The lower-cased runs of letters and digits of a text.
std::vector<std::string> transcript_words(std::string_view text);
// The microphone lines that are not the loudspeaker's echo of a system line near them in time.
std::vector<Line> drop_echo_lines(const std::vector<Line>& mic_lines, const std::vector<Line>& system_lines);

struct SpeakersAndLines {
  std::vector<Speaker> speakers;
  std::vector<Line> lines;
};
// Two tracks: the microphone is "Me"; the system words are split by `segments` (may be empty).
SpeakersAndLines build_speakers_and_lines(const std::vector<TranscriptWord>& mic_words,
                                          const std::vector<TranscriptWord>& sys_words,
                                          const std::vector<DiarizationSegment>& segments, const std::string& me_name);
// One room on the microphone, diarized into at least two voices: everyone is a person from 1.
SpeakersAndLines build_room_speakers_and_lines(const std::vector<TranscriptWord>& mic_words,
                                               const std::vector<DiarizationSegment>& segments);
