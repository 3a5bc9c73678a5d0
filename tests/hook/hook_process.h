#pragma once
// Runs the real nubix-hook as a child process: arguments, standard input, environment and working
// folder in; standard output, standard error, exit status and elapsed time out.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct HookRun {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the process did not exit normally
  std::chrono::milliseconds elapsed{0};
  int pid = 0;  // the hook's process id
};

struct HookRunOptions {
  std::vector<std::string> args;
  std::string input;
  // Applied over the test's own environment, after every variable the hook program reads has been
  // removed; nullopt removes a variable.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::filesystem::path> program;  // default: the built nubix-hook
};

std::filesystem::path hook_binary();
HookRun run_hook(const HookRunOptions& options);

}  // namespace test
