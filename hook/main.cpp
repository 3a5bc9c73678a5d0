/*
 * Copies the arguments after the program path and passes them to hook_main, which does not return.
 */
#include <string>
#include <vector>

#include "hook/hook_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  hook::hook_main(args);
}
