/*
 * Looks up a program on PATH and reads the current user's display name from the password database.
 * find_on_path splits PATH and PATHEXT into parts and returns the first candidate that
 * is_executable_file accepts; both lookups return an empty optional when they find nothing.
 */
#include "platform/shell.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/env.h"

namespace platform {
namespace {

std::vector<std::string> split(const std::string& text, char sep, bool keep_empty) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(sep, start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (keep_empty || !part.empty()) parts.push_back(std::move(part));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool is_executable_file(const std::string& p) {
  struct stat st{};
  // access alone would also accept a folder, whose execute bit means search, hence the check for a
  // regular file.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::vector<std::string> suffixes{kExeSuffix};
  if (const char* ext = std::getenv("PATHEXT")) {
    for (std::string e : split(ext, ';', false)) {
      std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
      suffixes.push_back(std::move(e));
    }
  }
  // Empty fields are kept because an empty PATH entry stands for the current folder: /a::/b gives
  // /a, an empty part and /b, and the empty part tries the bare name.
  for (const std::string& dir : split(path, ':', true)) {
    for (const std::string& suffix : suffixes) {
      const std::string candidate = dir.empty() ? name + suffix : dir + "/" + name + suffix;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> user_display_name() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (!found || !pw.pw_gecos) return std::nullopt;
  std::string gecos = pw.pw_gecos;
  // The name ends at the first comma: Ada,Room 5 becomes Ada.
  if (const size_t comma = gecos.find(','); comma != std::string::npos) gecos.resize(comma);
  if (gecos.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::nullopt;
  return gecos;
}

}  // namespace platform
