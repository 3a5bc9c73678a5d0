/*
 * Runs pulseaudio as a child process and polls it with pactl until it answers. ready_ stays false
 * when the spawn fails or 20 seconds pass, so check ready() before using pactl().
 */
#include "tests/support/sound_server.h"

#include <chrono>
#include <cstdlib>

#include "tests/support/program.h"

namespace test {

SoundServer::SoundServer(const std::vector<std::string>& modules) {
  // "-n" skips the default startup script, which leaves the modules given here as the ones loaded
  // at start.
  std::vector<std::string> args = {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                   "--log-target=stderr", "--log-level=error",
                                   "-L", "module-native-protocol-unix"};
  for (const auto& m : modules) {
    args.push_back("-L");
    args.push_back(m);
  }
  pid_ = spawn(args);
  if (pid_ <= 0) return;
  ready_ = eventually([] { return std::system("pactl info >/dev/null 2>&1") == 0; }, std::chrono::seconds(20),
                      std::chrono::milliseconds(50));
}

SoundServer::~SoundServer() { stop(pid_); }

bool SoundServer::pactl(const std::string& arguments) const {
  return std::system(("pactl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace test
