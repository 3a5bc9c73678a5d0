#pragma once
// Entry of nubix-hook: reads the command line and the agent's hook JSON, forwards the normalised
// line to the main program (and, with an account, the agent's JSON to the bridge), waits when the
// event can block, prints the agent's answer and ends with exit code 0 whatever happened.
#include <string>
#include <vector>

namespace hook {

// args: the command-line arguments after the program path. Does not return.
[[noreturn]] void hook_main(const std::vector<std::string>& args);

}  // namespace hook
