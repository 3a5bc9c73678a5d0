#include "app/foundation/json_read.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <numeric>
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

// Builds the value from the parser's events. Objects take their members at the end, without the
// lookup the order-keeping object makes on every insert.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // A member takes at least 5 bytes of text ("":0,), so the shared area never needs more room
  // than that gives; reserving it up front spares a wide object the moves of a growing area
  // (only the pages that get used are ever touched).
  Builder(JsonReadOptions options, size_t text_size) : options_(options) {
    pending_.reserve(std::min<size_t>(text_size / 5, kMostReserved));
  }

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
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
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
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

}  // namespace

std::expected<Json, std::string> read_json(std::string_view text, JsonReadOptions options) {
  Builder builder(options, text.size());
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("not JSON") : builder.error());
  return builder.take();
}

Json read_json_or_discarded(std::string_view text) {
  auto value = read_json(text);
  if (!value) return Json(Json::value_t::discarded);
  return std::move(*value);
}
