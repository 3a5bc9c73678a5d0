#pragma once
// What reached the kernel, in order: runs one test of this same test program again under strace
// (fsync, fdatasync, the renames and unlinks, each descriptor printed with its path) and gives
// the trace's lines. Empty when strace is not installed (the caller skips).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_env.h"

namespace test {

inline bool strace_available() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// The lines of the trace, or nullopt when the test failed under strace.
inline std::optional<std::vector<std::string>> trace_test(const std::string& gtest_filter,
                                                          const std::filesystem::path& trace_file) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::nullopt;
  self[n] = '\0';
  // LeakSanitizer cannot work under ptrace: the traced run of a sanitizer build does without it.
  const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -y -e trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat -o '" +
                              trace_file.string() + "' '" + self + "' --gtest_filter='" + gtest_filter +
                              "' >'" + trace_file.string() + ".out' 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::vector<std::string> lines;
  std::ifstream in(trace_file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The index of the first line at or after `from` that holds every one of `parts`; lines.size()
// when there is none.
inline size_t find_line(const std::vector<std::string>& lines, const std::vector<std::string>& parts, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (const auto& p : parts) all = all && lines[i].find(p) != std::string::npos;
    if (all) return i;
  }
  return lines.size();
}

}  // namespace test
