#include "app/foundation/json_read.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <numeric>
#include <vector>

namespace {

using Members = Json::object_t::Container;

// Collapses repeated keys of one object: the first place, the last value. Returns the first
// repeated key, or nothing when every key is unique.
std::optional<std::string> merge_repeats(Json::object_t& object, bool keep) {
  Members& members = object;
  const size_t n = members.size();
  if (n < 2) return std::nullopt;
  if (n <= 8) {  // the common small object: no allocation when nothing repeats
    bool any = false;
    for (size_t i = 1; i < n && !any; ++i)
      for (size_t j = 0; j < i && !any; ++j) any = members[i].first == members[j].first;
    if (!any) return std::nullopt;
  } else {  // a large one: one hash look per key; the sort below only when a key repeats
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    bool any = false;
    for (size_t i = 0; i < n && !any; ++i) any = !seen.insert(members[i].first).second;
    if (!any) return std::nullopt;
  }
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

  explicit Builder(JsonReadOptions options) : options_(options) {}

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
    Frame& frame = stack_.back();
    // The members move in once, into exactly the room they need.
    Members& members = frame.value->get_ref<Json::object_t&>();
    members.reserve(frame.members.size());
    for (auto& [k, v] : frame.members) members.emplace_back(std::move(k), std::move(v));
    auto repeated = merge_repeats(frame.value->get_ref<Json::object_t&>(), !options_.refuse_duplicates);
    if (repeated && options_.refuse_duplicates) {
      error_ = "duplicate member \"" + *repeated + "\"";
      return false;
    }
    stack_.pop_back();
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
  // An open array or object; an object gathers its members here (keys that can still move) and
  // takes them at its end.
  struct Frame {
    Json* value;
    std::vector<std::pair<std::string, Json>> members;
  };

  bool open(Json container) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      error_ = kJsonTooDeep;
      return false;
    }
    Json* placed = place(std::move(container));
    stack_.push_back(Frame{placed, {}});
    return true;
  }

  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  // Only the innermost open container ever grows, so the pointers on the stack stay valid.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& parent = stack_.back();
    if (parent.value->is_array()) {
      auto& items = parent.value->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    parent.members.emplace_back(std::move(key_), std::move(value));
    return &parent.members.back().second;
  }

  JsonReadOptions options_;
  Json root_;
  std::vector<Frame> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> read_json(std::string_view text, JsonReadOptions options) {
  Builder builder(options);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("not JSON") : builder.error());
  return builder.take();
}

Json read_json_or_discarded(std::string_view text) {
  auto value = read_json(text);
  if (!value) return Json(Json::value_t::discarded);
  return std::move(*value);
}
