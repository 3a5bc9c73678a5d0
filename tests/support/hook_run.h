// Running the built nubix-hook as an agent runs it: a payload on its standard input.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace test {

// The built program at `rel` under the build folder (CTest sets NUBIX_BINARY_DIR).
inline std::string built_program(const std::string& rel) {
  return std::string(std::getenv("NUBIX_BINARY_DIR")) + "/" + rel;
}

// What nubix-hook printed (trailing newlines cut) and its exit code (-1 when it could not be read).
struct HookResult {
  std::string out;
  int exit_code = -1;
};

// Runs nubix-hook with `args`, the payload written to a file in `dir` and given as its standard input.
inline HookResult run_hook(const std::filesystem::path& dir, const std::string& args, const std::string& payload) {
  static int counter = 0;
  const std::filesystem::path input = dir / ("payload-" + std::to_string(++counter) + ".json");
  write_file(input, payload);
  const std::string out =
      capture(built_program("hook/nubix-hook") + " " + args + " < " + shell_quote(input.string()) + "; echo \"\nrc=$?\"");
  HookResult result;
  const auto at = out.rfind("\nrc=");
  if (at == std::string::npos) return result;
  result.exit_code = std::stoi(out.substr(at + 4));
  result.out = out.substr(0, at);
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result;
}

}  // namespace test
