/*
 * Turns timed words into lines with a speaker each, then swaps the raw labels for ids and display
 * names. With two tracks, the microphone words are all tagged "me", the system words are tagged
 * from the diarized segments, both are grouped into lines, echoes are removed from the microphone
 * side, and the two lists are merged by start time. With one room track, the same tagging and
 * grouping run without the echo step. Ids are given out last, while walking the finished lines, so
 * the numbering follows who speaks first.
 */
#include "app/notes/speakers.h"

#include <algorithm>
#include <map>
#include <optional>

#include "app/flow/text.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"

namespace {

std::string person_name(uint64_t number) { return translate("Person {0}", {{"0", std::to_string(number)}}); }

// True when the gap between the two spans is strictly less than `margin`; overlapping spans pass
// for any positive margin. With a margin of 1.5, spans 0–2 and 3–4 match because 3 < 3.5, but 0–2
// and 3.5–4 do not.
bool overlaps(const Line& a, const Line& b, double margin) {
  return b.start < a.end + margin && a.start < b.end + margin;
}

}  // namespace

std::vector<TaggedWord> assign_speakers(const std::vector<TranscriptWord>& words,
                                        const std::vector<DiarizationSegment>& segments,
                                        const std::string& default_label) {
  std::vector<TaggedWord> tagged;
  tagged.reserve(words.size());
  for (const TranscriptWord& w : words) {
    // The midpoint gives a word that straddles two turns to one of them: a word from 4.8 to 5.4
    // has midpoint 5.1 and goes to the turn starting at 5.0. Both ends of a segment count as
    // inside, so on a shared boundary the first in the list wins.
    const double m = (w.start + w.end) / 2;
    const DiarizationSegment* chosen = nullptr;
    for (const DiarizationSegment& s : segments) {
      if (s.start <= m && m <= s.end) {
        chosen = &s;
        break;
      }
    }
    if (!chosen) {
      const DiarizationSegment* nearest = nullptr;
      double best = 0;
      for (const DiarizationSegment& s : segments) {
        // No segment holds m here, so d is the positive distance to the nearer edge. For m = 7, a
        // segment 3–5.5 gives 1.5 and a segment 8–9 gives 1.0, so the second is taken.
        const double d = m < s.start ? s.start - m : m - s.end;
        if (!nearest || d < best) {
          nearest = &s;
          best = d;
        }
      }
      if (nearest && best < kNearSegment) chosen = nearest;
    }
    tagged.push_back(TaggedWord{chosen ? chosen->label : default_label, w.text, w.start, w.end});
  }
  return tagged;
}

std::vector<Line> group_into_lines(const std::vector<TaggedWord>& words) {
  std::vector<Line> lines;
  for (const TaggedWord& w : words) {
    if (!lines.empty()) {
      Line& last = lines.back();
      // The span is tested with the new word's end, so a long monologue is split even without a
      // pause: in a line starting at 10, a word ending at 50.1 opens a new line. Words must arrive
      // in time order, because the line's end is simply overwritten by the last word's.
      if (w.label == last.speaker && w.start - last.end < kLinePause && w.end - last.start < kLineSpan) {
        last.text += " " + w.text;
        last.end = w.end;
        continue;
      }
    }
    lines.push_back(Line{new_unique_id(), w.label, w.start, w.end, w.text});
  }
  return lines;
}

std::vector<std::string> transcript_words(std::string_view text) { return split_words(lowercase(text)); }

std::vector<Line> drop_echo_lines(const std::vector<Line>& mic_lines, const std::vector<Line>& system_lines) {
  // Split once up front and kept at the same index as `system_lines`, so the loops below don't
  // split every system line again for each microphone line.
  std::vector<std::vector<std::string>> system_words;
  system_words.reserve(system_lines.size());
  for (const Line& s : system_lines) system_words.push_back(transcript_words(s.text));

  std::vector<Line> kept;
  for (const Line& mic : mic_lines) {
    const std::vector<std::string> said = transcript_words(mic.text);
    bool echo = false;
    if (said.size() >= 2) {
      // Words of all nearby system lines are pooled, since one microphone line may cover several
      // of them. Word order is ignored: 3 of 5 words found is 0.6 and counts as echo, 2 of 4 is
      // 0.5 and is kept.
      std::vector<std::string> heard;
      for (size_t i = 0; i < system_lines.size(); ++i)
        if (overlaps(mic, system_lines[i], kEchoOverlap))
          heard.insert(heard.end(), system_words[i].begin(), system_words[i].end());
      std::sort(heard.begin(), heard.end());
      size_t found = 0;
      for (const std::string& w : said) found += std::binary_search(heard.begin(), heard.end(), w) ? 1 : 0;
      echo = static_cast<double>(found) / static_cast<double>(said.size()) >= kEchoShare;
    } else if (said.size() == 1) {
      // A single word matches by chance more easily, so it needs a closer system line. A line with
      // no words at all reaches neither branch and is kept.
      for (size_t i = 0; i < system_lines.size() && !echo; ++i)
        echo = overlaps(mic, system_lines[i], kEchoOneWord) &&
               std::find(system_words[i].begin(), system_words[i].end(), said[0]) != system_words[i].end();
    }
    if (!echo) kept.push_back(mic);
  }
  return kept;
}

SpeakersAndLines build_speakers_and_lines(const std::vector<TranscriptWord>& mic_words,
                                          const std::vector<TranscriptWord>& sys_words,
                                          const std::vector<DiarizationSegment>& segments, const std::string& me_name) {
  std::vector<TaggedWord> mine;
  mine.reserve(mic_words.size());
  for (const TranscriptWord& w : mic_words) mine.push_back(TaggedWord{"me", w.text, w.start, w.end});
  const std::vector<Line> mic_lines = group_into_lines(mine);
  const std::vector<Line> system_lines = group_into_lines(assign_speakers(sys_words, segments, "others"));

  SpeakersAndLines out;
  out.lines = drop_echo_lines(mic_lines, system_lines);
  out.lines.insert(out.lines.end(), system_lines.begin(), system_lines.end());
  // The sort is stable and microphone lines were put in first, so on equal start times the
  // microphone line stays ahead.
  std::stable_sort(out.lines.begin(), out.lines.end(), [](const Line& a, const Line& b) { return a.start < b.start; });

  // "me" is also listed when there are no system words, so the speaker list is not empty even for
  // a silent recording. The test uses the microphone lines from before echo removal.
  if (sys_words.empty() || !mic_lines.empty()) out.speakers.push_back(Speaker{"me", me_name, 0, true});
  std::map<std::string, std::string> ids;  // label -> speaker id
  uint64_t others = 0;
  for (Line& line : out.lines) {
    if (line.speaker == "me") continue;
    auto known = ids.find(line.speaker);
    if (known == ids.end()) {
      // Numbers start at 2 because "me" takes the first place. Labels "3", "0", "3" in line order
      // become p2, p3, p2.
      const uint64_t number = others + 2;
      const std::string id = "p" + std::to_string(number);
      out.speakers.push_back(Speaker{id, person_name(number), others + 1, false});
      ++others;
      known = ids.emplace(line.speaker, id).first;
    }
    line.speaker = known->second;
  }
  return out;
}

SpeakersAndLines build_room_speakers_and_lines(const std::vector<TranscriptWord>& mic_words,
                                               const std::vector<DiarizationSegment>& segments) {
  SpeakersAndLines out;
  out.lines = group_into_lines(assign_speakers(mic_words, segments, "others"));
  std::map<std::string, std::string> ids;
  for (Line& line : out.lines) {
    auto known = ids.find(line.speaker);
    if (known == ids.end()) {
      // There is no "me" here, so the list's size gives the number and the first voice is p1.
      const uint64_t number = out.speakers.size() + 1;
      const std::string id = "p" + std::to_string(number);
      out.speakers.push_back(Speaker{id, person_name(number), number, false});
      known = ids.emplace(line.speaker, id).first;
    }
    line.speaker = known->second;
  }
  return out;
}
