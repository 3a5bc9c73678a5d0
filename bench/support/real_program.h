// Running the real program from a benchmark: folders of its own and the build under test.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

// Points APPDATA, LOCALAPPDATA, HOME and XDG_RUNTIME_DIR at new folders of their own (0700) under
// <temp>/<prefix>-<pid>, so the program under test shares nothing with the user's, and returns
// that root.
inline std::filesystem::path use_private_folders(const std::string& prefix) {
  const auto root = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR"}) {
    const auto dir = root / name;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    ::setenv(name, dir.c_str(), 1);
  }
  return root;
}

// The program to measure: NUBIX_BENCH_PROGRAM names another build of it, else the one built here.
inline std::string program_under_test(const char* built) {
  const char* other = std::getenv("NUBIX_BENCH_PROGRAM");
  return other && *other ? other : built;
}

}  // namespace bench
