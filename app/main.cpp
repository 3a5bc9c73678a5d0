// nubix: the main program.
#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
  // Until the command dispatcher is wired in, every page command is answered as unknown.
  auto on_command = [](platform::CommandCall call, platform::ReplyFn reply) {
    reply(platform::CommandReply::error("unknown command `" + call.command + "`"));
  };
  return nubix_main(std::vector<std::string>(argv, argv + argc), on_command);
}
