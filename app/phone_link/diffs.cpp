/*
 * Turns one file's diff into JSON lines of bounded size and queues them for the phone that asked.
 * Each part repeats the same header fields, so it can be understood alone, and adds its number and
 * its share of the diff lines. The hub looks up the phone by connection id and drops it if its
 * queue does not take every part.
 */
#include "app/phone_link/diffs.h"

#include <algorithm>

#include "app/foundation/json.h"
#include "app/phone_link/hub.h"
#include "app/phone_link/outgoing_queue.h"
#include "app/phone_link/sessions.h"
#include "app/phone_link/text_limits.h"

namespace {

// Any unknown kind is sent as a context line.
std::string kept_kind(const std::string& kind) { return kind == "+" || kind == "-" || kind == "@" ? kind : " "; }

}  // namespace

std::vector<std::string> diff_lines(const DiffIn& diff) {
  const std::size_t sent = std::min(diff.lines.size(), kDiffMaxLines);
  // Rounds up: 150 lines give (150 + 99) / 100 = 2 parts. An empty diff still makes one part, so
  // flags such as `gone` reach the phone.
  const std::size_t parts = sent == 0 ? 1 : (sent + kDiffLinesPerPart - 1) / kDiffLinesPerPart;
  const auto cleaned = clean_file(FileIn{.name = diff.name});

  Json head = Json::object();
  head["type"] = "diff";
  head["pillId"] = cut_chars(diff.pill_id, 64);
  head["fileId"] = diff.file_id;
  head["name"] = cleaned ? cleaned->name : std::string();
  head["added"] = diff.added;
  head["removed"] = diff.removed;
  head["tooLarge"] = diff.too_large;
  head["gone"] = diff.gone;
  head["truncated"] = diff.lines.size() > kDiffMaxLines;

  std::vector<std::string> out;
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t first = part * kDiffLinesPerPart;
    const std::size_t last = std::min(sent, first + kDiffLinesPerPart);
    std::string line;
    // Size is measured on the finished JSON, since escaping can lengthen the text. Each retry cuts
    // the original text again, at 400, 200, 100 and so on; at 0 the texts are empty and the loop
    // ends whatever the size.
    for (std::size_t chars = kDiffTextChars;; chars /= 2) {
      Json record = head;
      record["part"] = part;
      record["parts"] = parts;
      Json pairs = Json::array();
      for (std::size_t i = first; i < last; ++i)
        pairs.push_back(Json::array({kept_kind(diff.lines[i][0]), cut_chars(diff.lines[i][1], chars)}));
      record["lines"] = std::move(pairs);
      line = record.dump();
      if (line.size() < kDiffPartBytes || chars == 0) break;
    }
    out.push_back(std::move(line));
  }
  return out;
}

void PhoneHub::hub_send_diff(uint64_t conn, const DiffIn& diff) {
  std::lock_guard lock(mutex_);
  const auto phone = std::ranges::find_if(clients_, [conn](const PhoneClient& p) { return p.conn == conn && p.diffs; });
  if (phone == clients_.end()) return;
  bool refused = false;
  // Every part is offered even after a refusal; the phone is dropped afterwards.
  for (std::string& line : diff_lines(diff))
    refused |= phone->queue->try_push(OutgoingItem::line(std::move(line))) != PushResult::queued;
  if (!refused) return;
  // The flag is set before the erase, which invalidates `phone`.
  phone->dropped->store(true);
  std::erase_if(clients_, [conn](const PhoneClient& p) { return p.conn == conn; });
}
