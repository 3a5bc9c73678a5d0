#include "app/foundation/json_read.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Members = Json::object_t::Container;

// Whether any key of the members repeats. Small objects compare pairwise; large ones go through
// one flat open-addressing table of member indices (no allocation per key, one probe per key in
// the common case), which a hostile object of 100,000 keys needs to stay in the milliseconds.
bool has_repeats(const Members& members) {
  const size_t n = members.size();
  if (n < 2) return false;
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i)
      for (size_t j = 0; j < i; ++j)
        if (members[i].first == members[j].first) return true;
    return false;
  }
  size_t size = 64;
  while (size < 2 * n) size *= 2;
  const size_t mask = size - 1;
  std::vector<uint32_t> slots(size, 0);  // a member's index + 1; 0 is a free slot
  std::vector<uint32_t> short_hashes(n);
  const std::hash<std::string_view> hash;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view key = members[i].first;
    const size_t h = hash(key);
    const auto tag = static_cast<uint32_t>(h >> 32);
    short_hashes[i] = tag;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      const uint32_t there = slots[at];
      if (there == 0) {
        slots[at] = static_cast<uint32_t>(i + 1);
        break;
      }
      if (short_hashes[there - 1] == tag && members[there - 1].first == key) return true;
    }
  }
  return false;
}

// Collapses repeated keys of one object: the first place, the last value. Returns the first
// repeated key, or nothing when every key is unique.
std::optional<std::string> merge_repeats(Json::object_t& object, bool keep) {
  Members& members = object;
  const size_t n = members.size();
  if (!has_repeats(members)) return std::nullopt;
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].first < members[b].first; });
  std::optional<std::string> repeated;
  std::vector<bool> dropped;
  size_t group = 0;  // the first place (in the text) of the current run of equal keys
  for (size_t i = 1; i < n; ++i) {
    if (members[order[i]].first != members[order[group]].first) {
      group = i;
      continue;
    }
    if (!repeated) repeated = members[order[i]].first;
    if (!keep) return repeated;
    if (dropped.empty()) dropped.assign(n, false);
    members[order[group]].second = std::move(members[order[i]].second);
    dropped[order[i]] = true;
  }
  if (dropped.empty()) return repeated;
  Members kept;
  kept.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (!dropped[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
  members = std::move(kept);
  return repeated;
}

// Builds the value from the reader's events. Objects take their members at the end, without the
// lookup the order-keeping object makes on every insert.
class Builder {
 public:
  // A member takes at least 5 bytes of text ("":0,), so the shared area never needs more room
  // than that gives; reserving it up front spares a wide object the moves of a growing area
  // (only the pages that get used are ever touched).
  Builder(JsonReadOptions options, size_t text_size) : options_(options) {
    pending_.reserve(std::min<size_t>(text_size / 5, kMostReserved));
  }

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v) { return add(Json(v)); }
  bool string(std::string&& v) { return add(Json(std::move(v))); }

  bool start_object() { return open(Json::object()); }
  void key(std::string&& k) {
    key_ = std::move(k);
  }
  bool end_object() {
    const Frame frame = stack_.back();
    stack_.pop_back();
    // The members move in once, into exactly the room they need, and leave the shared area for
    // the next object.
    Members& members = value_of(frame).get_ref<Json::object_t&>();
    members.reserve(pending_.size() - frame.first_member);
    for (size_t i = frame.first_member; i < pending_.size(); ++i)
      members.emplace_back(std::move(pending_[i].first), std::move(pending_[i].second));
    pending_.resize(frame.first_member);
    auto repeated = merge_repeats(value_of(frame).get_ref<Json::object_t&>(), !options_.refuse_duplicates);
    if (repeated && options_.refuse_duplicates) {
      error_ = "duplicate member \"" + *repeated + "\"";
      return false;
    }
    return true;
  }
  bool start_array() { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  static constexpr size_t kNowhere = static_cast<size_t>(-1);
  static constexpr size_t kMostReserved = 200'000;

  // An open array or object. The members of every open object gather in one shared area (keys
  // that can still move, room that is reused from one object to the next) and move into their
  // object at its end. A container that is itself such a member is found by its index there, as
  // the area may move while the container is open; any other by its address, which stays put
  // because only the innermost open container ever grows.
  struct Frame {
    Json* value;
    size_t pending_at;    // kNowhere unless the container waits in the shared area
    size_t first_member;  // where this object's members start in the shared area
  };

  Json& value_of(const Frame& frame) { return frame.pending_at == kNowhere ? *frame.value : pending_[frame.pending_at].second; }

  bool open(Json container) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      error_ = kJsonTooDeep;
      return false;
    }
    const bool in_area = !stack_.empty() && value_of(stack_.back()).is_object();
    Json* placed = place(std::move(container));
    stack_.push_back(Frame{in_area ? nullptr : placed, in_area ? pending_.size() - 1 : kNowhere, pending_.size()});
    return true;
  }

  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = value_of(stack_.back());
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    pending_.emplace_back(std::move(key_), std::move(value));
    return &pending_.back().second;
  }

  JsonReadOptions options_;
  Json root_;
  std::vector<Frame> stack_;
  std::vector<std::pair<std::string, Json>> pending_;
  std::string key_;
  std::string error_;
};

// Where a string's bytes need a closer look: the quote, the backslash, control characters and
// every byte of a multi-byte UTF-8 sequence. Everything else is copied as it stands.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 256; ++c) stops[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return stops;
}();

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of eight bytes is one of kStringStops. Exact for "any": a borrow only spreads upward
// from a byte that matched itself.
inline bool any_stop(uint64_t v) {
  const uint64_t quote = v ^ (kOnes * '"');
  const uint64_t slash = v ^ (kOnes * '\\');
  const uint64_t zero_quote = (quote - kOnes) & ~quote;
  const uint64_t zero_slash = (slash - kOnes) & ~slash;
  const uint64_t control = (v - kOnes * 0x20) & ~v;
  return ((zero_quote | zero_slash | control) & kHighs) != 0 || (v & kHighs) != 0;
}

// The length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0. Overlong forms,
// surrogates and code points past U+10FFFF are refused.
inline size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (lead == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (lead == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (lead == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A strict RFC 8259 reader that hands the Builder one event per value. It never recurses (the
// Builder's depth limit ends a deep document) and copies strings in runs, not byte by byte.
// Numbers take the type Json::parse gives them: an integer without fraction or exponent is
// unsigned, or signed with a minus, and a float only when it does not fit; a float that does not
// fit a double is refused.
class Reader {
 public:
  Reader(std::string_view text, Builder& out)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(begin_ + text.size()), out_(out) {}

  bool run() {
    // A byte order mark may open the text, as Json::parse allows.
    if (p_ < end_ && *p_ == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return fail("a broken byte order mark");
      p_ += 3;
    }
    std::vector<bool> in_object;  // the open containers, innermost last
    for (;;) {
      // A value starts here.
      skip_space();
      if (p_ == end_) return fail("the text ends where a value should start");
      bool closed = false;
      if (*p_ == '{' || *p_ == '[') {
        const bool object = *p_ == '{';
        ++p_;
        if (!(object ? out_.start_object() : out_.start_array())) return builder_failed();
        skip_space();
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          if (!(object ? out_.end_object() : out_.end_array())) return builder_failed();
          closed = true;
        } else {
          in_object.push_back(object);
          if (object && !read_key()) return false;
        }
      } else {
        if (!read_scalar()) return false;
        closed = true;
      }
      if (!closed) continue;
      // After a whole value: a separator, the end of its container, or the end of the text.
      for (;;) {
        skip_space();
        if (in_object.empty()) return p_ == end_ || fail("more text after the value");
        const bool object = in_object.back();
        if (p_ == end_) return fail(object ? "the text ends inside an object" : "the text ends inside an array");
        const unsigned char c = *p_;
        if (c == ',') {
          ++p_;
          if (object && !read_key()) return false;
          break;
        }
        if (c != (object ? '}' : ']')) return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
        ++p_;
        if (!(object ? out_.end_object() : out_.end_array())) return builder_failed();
        in_object.pop_back();
      }
    }
  }

  const std::string& error() const { return error_; }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // "key": up to the value.
  bool read_key() {
    skip_space();
    if (p_ == end_ || *p_ != '"') return fail("expected a member name in quotes");
    std::string key;
    if (!read_string(key)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return fail("expected ':' after the member name");
    ++p_;
    out_.key(std::move(key));
    return true;
  }

  bool read_scalar() {
    const unsigned char c = *p_;
    if (c == '"') {
      std::string text;
      return read_string(text) && (out_.string(std::move(text)) || builder_failed());
    }
    if (c == '-' || (c >= '0' && c <= '9')) return read_number();
    auto word = [&](std::string_view text) {
      if (static_cast<size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0) return false;
      p_ += text.size();
      return true;
    };
    if (word("true")) return out_.boolean(true);
    if (word("false")) return out_.boolean(false);
    if (word("null")) return out_.null();
    return fail("not a value");
  }

  // p_ is at the opening quote; leaves p_ after the closing one.
  bool read_string(std::string& out) {
    ++p_;
    const unsigned char* run = p_;
    for (;;) {
      while (end_ - p_ >= 8) {
        uint64_t v;
        std::memcpy(&v, p_, 8);
        if (any_stop(v)) break;
        p_ += 8;
      }
      while (p_ < end_ && !kStringStops[*p_]) ++p_;
      if (p_ == end_) return fail("the text ends inside a string");
      const unsigned char c = *p_;
      if (c >= 0x80) {
        const size_t length = utf8_length(p_, end_);
        if (length == 0) return fail("invalid UTF-8 in a string");
        p_ += length;
        continue;
      }
      if (c < 0x20) return fail("a control character in a string must be escaped");
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      ++p_;
      if (c == '"') return true;
      if (!read_escape(out)) return false;
      run = p_;
    }
  }

  // p_ is after the backslash.
  bool read_escape(std::string& out) {
    if (p_ == end_) return fail("the text ends inside a string");
    const unsigned char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: --p_; return fail("an unknown escape in a string");
    }
    int first = read_hex4();
    if (first < 0) return fail("\\u must be followed by four hex digits");
    uint32_t code = static_cast<uint32_t>(first);
    if (code >= 0xDC00 && code <= 0xDFFF) return fail("a low surrogate without a high one before it");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("a high surrogate must be followed by a low one");
      p_ += 2;
      const int second = read_hex4();
      if (second < 0) return fail("\\u must be followed by four hex digits");
      if (second < 0xDC00 || second > 0xDFFF) return fail("a high surrogate must be followed by a low one");
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(second) - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  int read_hex4() {
    if (end_ - p_ < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(p_[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    p_ += 4;
    return value;
  }

  bool read_number() {
    const unsigned char* start = p_;
    auto digits = [&] {
      const unsigned char* from = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > from;
    };
    if (*p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return fail("a number needs a digit");
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      integral = false;
      if (!digits()) return fail("a number needs a digit after '.'");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integral = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return fail("a number needs a digit in its exponent");
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (integral) {
      if (*start == '-') {
        Json::number_integer_t value{};
        if (std::from_chars(first, last, value).ec == std::errc()) return out_.number_integer(value);
      } else {
        Json::number_unsigned_t value{};
        if (std::from_chars(first, last, value).ec == std::errc()) return out_.number_unsigned(value);
      }
    }
    double value{};
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
      // Too small rounds to zero or a subnormal, too large is refused: the C library tells which.
      static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
      value = ::strtod_l(std::string(first, last).c_str(), nullptr, c_locale);
    } else if (ec != std::errc() || end != last) {
      return fail("not a number");
    }
    if (!std::isfinite(value)) {
      p_ = start;
      return fail("a number too large for a double");
    }
    return out_.number_float(value);
  }

  bool builder_failed() {
    error_ = out_.error();
    return false;
  }

  // "parse error at line 2, column 7 (byte 12): <reason>", counted from 1 (lines, columns) and 0
  // (bytes) at the byte where the text stopped making sense.
  bool fail(std::string_view reason) {
    const size_t at = static_cast<size_t>(p_ - begin_);
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < at; ++i) {
      if (begin_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_ = "parse error at line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1) + " (byte " +
             std::to_string(at) + "): " + std::string(reason);
    return false;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  Builder& out_;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> read_json(std::string_view text, JsonReadOptions options) {
  Builder builder(options, text.size());
  Reader reader(text, builder);
  if (!reader.run()) return std::unexpected(reader.error());
  return builder.take();
}

Json read_json_or_discarded(std::string_view text) {
  auto value = read_json(text);
  if (!value) return Json(Json::value_t::discarded);
  return std::move(*value);
}
