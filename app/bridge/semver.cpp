/*
 * Parses version texts strictly and ranks the results. parse_semver() peels the text from the
 * right, build metadata first and then the prerelease, so that three plain numbers remain.
 * Prerelease identifiers stay text, and compare_semver() relies on the parser having refused
 * leading zeros in the numeric ones. A SemVer filled in by hand must keep that rule too.
 */
#include "app/bridge/semver.h"

#include <algorithm>
#include <charconv>

namespace {

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part, so
// the callers' checks can refuse them. The parts are views into the given text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "0" passes and "01" does not. A number too large for 64 bits makes from_chars report an error,
// so it is refused, not wrapped.
bool read_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  const auto fail = [&] {
    return std::unexpected("Cannot read SemVer " + std::string(text) +
                           "; expected major.minor.patch with an optional prerelease.");
  };
  std::string_view rest = text;
  // The "+" is cut before the "-" is looked for, because metadata may hold a dash: "1.0.0+a-b" has
  // no prerelease.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (const auto id : split_dots(rest.substr(plus + 1)))
      if (!is_identifier(id)) return fail();
    rest = rest.substr(0, plus);
  }
  std::string_view core = rest, pre;
  // Tells "1.0.0-", refused for its empty identifier, from "1.0.0", a release.
  bool has_pre = false;
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    core = rest.substr(0, dash);
    pre = rest.substr(dash + 1);
    has_pre = true;
  }
  const auto numbers = split_dots(core);
  SemVer v;
  if (numbers.size() != 3 || !read_number(numbers[0], v.major) || !read_number(numbers[1], v.minor) ||
      !read_number(numbers[2], v.patch))
    return fail();
  if (has_pre) {
    for (const auto id : split_dots(pre)) {
      if (!is_identifier(id)) return fail();
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return fail();
      v.prerelease.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.prerelease.empty() && b.prerelease.empty()) return std::strong_ordering::equal;
  if (a.prerelease.empty()) return std::strong_ordering::greater;  // a release ranks above its prereleases
  if (b.prerelease.empty()) return std::strong_ordering::less;
  const size_t shared = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < shared; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Compare digit strings without overflow: no leading zeros, so longer is larger.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
      continue;
    }
    // A numeric identifier ranks lower: 1.0.0-1 comes before 1.0.0-a.
    if (xn != yn) return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = x.compare(y) <=> 0; c != 0) return c;
  }
  // All shared identifiers are equal here, so 1.0.0-a comes before 1.0.0-a.1.
  return a.prerelease.size() <=> b.prerelease.size();
}
