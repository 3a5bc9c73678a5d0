#pragma once
// For the benchmarks that need an X display: without one (no DISPLAY), the program runs itself
// again under the build's Xvfb wrapper script, with the same arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

// Returns true when there is a display to run on. Otherwise replaces the process with
// `xvfb_wrapper argv[0] argv[1..]` and returns false only when that fails (the reason is printed;
// the caller ends with 1). `name` starts the notice line.
inline bool on_display(const char* xvfb_wrapper, const char* name, int argc, char** argv) {
  if (std::getenv("DISPLAY")) return true;
  std::vector<char*> args{const_cast<char*>(xvfb_wrapper), argv[0]};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::fprintf(stderr, "%s: no DISPLAY; running on a virtual X display (Xvfb)\n", name);
  execv(args[0], args.data());
  std::perror("execv");
  return false;
}

}  // namespace bench
