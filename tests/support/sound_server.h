#pragma once
// A private PulseAudio server for one test, in the test's XDG_RUNTIME_DIR (see TempEnv): started
// with the native protocol and the modules given, stopped with the object. Programs of the test
// (and libpulse in the test itself) reach it through XDG_RUNTIME_DIR.
#include <sys/types.h>

#include <string>
#include <vector>

namespace test {

class SoundServer {
 public:
  // Each entry is one "-L" module line, e.g. "module-null-sink sink_name=sys".
  explicit SoundServer(const std::vector<std::string>& modules);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // True once the server answered `pactl info`.
  bool ready() const { return ready_; }
  // Runs a pactl command line against this server ("set-default-source mic"); true on success.
  bool pactl(const std::string& arguments) const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace test
