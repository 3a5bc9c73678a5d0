#pragma once
// Clocks, unique ids, encoders and small text helpers shared by every feature. All thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Wall clock since 1970-01-01 UTC; 0 when the clock reads a time before 1970.
uint64_t now_millis();
uint64_t unix_now_secs();

// The current local time through strftime: "%Y-%m-%d %H:%M:%S" for log lines, "%Y%m%d-%H%M%S"
// for the stamps of kept copies.
std::string local_time_text(const char* strftime_format);
inline constexpr const char* kFileStampFormat = "%Y%m%d-%H%M%S";

// Seconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ" (proleptic Gregorian, UTC).
// The proleptic Gregorian date (month 1..12, day 1..31) of day z counted from 1970-01-01.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);
std::string format_utc_iso(uint64_t secs);

// "<nanoseconds since 1970, in 100 ns steps>-<process counter in hex>"; two calls never repeat.
std::string new_unique_id();

// RFC 4648 Base64 with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// Lower-case hex, two digits per byte.
std::string hex_encode(std::string_view bytes);

// The parts with `sep` between each two; "" for no parts.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// The text without ASCII white space (space, \t, \n, \r, \f, \v) at either end.
std::string trim_space(std::string_view text);
// A-Z lowered to a-z; every other byte (UTF-8 included) kept as it is.
std::string ascii_lower(std::string_view text);
