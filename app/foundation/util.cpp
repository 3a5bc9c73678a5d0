/*
 * Supplies clock readings, ids and text encodings as independent functions. The millisecond,
 * second and id functions read the wall clock through one template, and the UTC text gets its date
 * from civil_from_days. The id counter is the one piece of state kept here, and it is atomic.
 */
#include "app/foundation/util.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {
// A negative count is turned into 0 before the cast, which would otherwise wrap it to a huge
// unsigned number.
template <typename Unit>
uint64_t since_epoch() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<Unit>(d).count());
}

}  // namespace

// Howard Hinnant's civil_from_days over 400-year eras.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its year. For z = 0
  // this gives era 4, year 369 of the era and day 306 of the year, which ends as 1970-01-01.
  z += 719468;
  // Division truncates towards zero, so negative days are shifted first to round down to the era
  // they lie in.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February still count to the year that began the March before, hence the extra one.
  if (m <= 2) ++y;
}

std::string local_time_text(const char* strftime_format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit the buffer, and the result is then empty.
  const size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
  return std::string(buf, n);
}

uint64_t now_millis() { return since_epoch<std::chrono::milliseconds>(); }
uint64_t unix_now_secs() { return since_epoch<std::chrono::seconds>(); }

std::string format_utc_iso(uint64_t secs) {
  const int64_t days = static_cast<int64_t>(secs / 86400);
  const unsigned sod = static_cast<unsigned>(secs % 86400);
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m, d, sod / 3600,
                sod / 60 % 60, sod % 60);
  return buf;
}

std::string new_unique_id() {
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = since_epoch<std::chrono::nanoseconds>() / 100 * 100;  // the clock's unit is 100 ns
  // Separates ids made within the same clock step or after the clock is set back. Relaxed order is
  // enough because just the uniqueness of the number matters.
  const uint64_t c = counter.fetch_add(1, std::memory_order_relaxed);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llu-%llx", static_cast<unsigned long long>(n), static_cast<unsigned long long>(c));
  return buf;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte above 0x7F would otherwise extend
    // its sign over the other bytes' bits.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, and the missing low bits stay zero: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = s.find_first_not_of(kSpace);
  // Text that is all white space ends here; passing npos to substr would throw.
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}
