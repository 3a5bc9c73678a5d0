#include "app/phone_link/line_reader.h"

namespace {
// Content, then CR and LF.
constexpr std::size_t kLineBound = kMaxLineContent + 2;
}  // namespace

std::optional<PhoneLine> PhoneLineReader::next(bool at_end) {
  for (;;) {
    const std::size_t searched = std::min(buffer_.size(), kLineBound);
    const std::size_t lf = std::string_view(buffer_).substr(0, searched).find('\n');
    if (lf == std::string_view::npos) {
      // The bound was reached without a line feed, or the stream ended inside a line.
      if (buffer_.size() >= kLineBound) return PhoneLine{PhoneLine::Kind::too_long, {}};
      if (!at_end) return std::nullopt;
      if (buffer_.size() >= kMaxLineContent + 1) return PhoneLine{PhoneLine::Kind::too_long, {}};
      buffer_.clear();
      return PhoneLine{PhoneLine::Kind::end_of_stream, {}};
    }
    std::string line = buffer_.substr(0, lf);
    buffer_.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineContent) return PhoneLine{PhoneLine::Kind::too_long, {}};
    if (line.empty()) continue;  // an empty line, LF or CR LF alone
    return PhoneLine{PhoneLine::Kind::line, std::move(line)};
  }
}
