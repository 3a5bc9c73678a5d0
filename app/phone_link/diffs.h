#pragma once
// The diff of one changed file, as the island hands it back for the phone that asked: the record the
// page sends and the "diff" lines it becomes. The phone link keeps no diff: the island holds them and
// answers each request with phone_link_send_diff; the hub then finds the phone by its connection id.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct DiffIn {
  std::string pill_id;
  uint64_t file_id = 0;
  std::string name;
  uint32_t added = 0;
  uint32_t removed = 0;
  bool too_large = false;
  bool gone = false;  // the island no longer knows the pill or the file
  std::vector<std::array<std::string, 2>> lines;  // [kind, text]: "@" hunk head, "+", "-", " "
};

inline constexpr std::size_t kDiffMaxLines = 200;
inline constexpr std::size_t kDiffLinesPerPart = 100;
inline constexpr std::size_t kDiffTextChars = 400;
// A part stays under this many bytes: over the relay a longer line would end the session.
inline constexpr std::size_t kDiffPartBytes = 64'512;

// The "diff" lines for a diff, in order: the first 200 diff lines in parts of 100 (one empty part
// for none), each text cut to 400 characters; a part that would reach kDiffPartBytes is built again
// with half as many characters per text until it fits. Keys: type, pillId, fileId, name, added,
// removed, tooLarge, gone, truncated, part, parts, lines.
std::vector<std::string> diff_lines(const DiffIn& diff);
