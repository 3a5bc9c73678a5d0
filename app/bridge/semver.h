#pragma once
// SemVer 2.0 version texts, as the editor connector compares the shipped and the installed
// extension: major.minor.patch, an optional "-prerelease" and optional "+build" metadata (checked,
// then ignored).
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // empty: a release
};

// The version, or "Cannot read SemVer {text}; expected major.minor.patch with an optional prerelease."
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// SemVer precedence: the numbers, then a release above its prereleases, then the prerelease
// identifiers left to right (numeric ones by value and below alphanumeric ones, which compare in
// ASCII order), a shorter list below a longer one with the same start.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);
