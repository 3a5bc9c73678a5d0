/*
 * Starts a Python process under a given bus name, waits until it answers and then runs one gdbus
 * command for each change or question. Recorded calls come back as printed text and are parsed
 * from it. The process belongs to the object and is stopped with it.
 */
#pragma once
// The fake media player of tests/support/fake_mpris_player.py on the test's session bus, driven
// through its test interface with gdbus.
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/foundation/json.h"
#include "tests/support/program.h"

namespace spotify_test {

using namespace std::chrono_literals;

inline std::string source_dir() {
  const char* dir = std::getenv("NUBIX_SOURCE_DIR");
  return dir ? dir : ".";
}

class FakePlayer {
 public:
  explicit FakePlayer(const Json& state, std::string name = "org.mpris.MediaPlayer2.spotify") : name_(std::move(name)) {
    pid_ = test::spawn({"/usr/bin/python3", source_dir() + "/tests/support/fake_mpris_player.py", name_});
    // A started process is not yet on the bus, so it is asked until a list comes back, for up to
    // 20 s. On failure the state is not sent.
    ready_ = pid_ > 0 && test::eventually([&] { return call("Calls").find("[") != std::string::npos; }, 20s, 20ms);
    if (ready_ && !state.empty()) update(state);
  }
  ~FakePlayer() { stop(); }
  void stop() {
    test::stop(pid_);
    // The destructor stops again after an explicit stop; the old number might by then belong to
    // another process.
    pid_ = -1;
  }
  bool ready() const { return ready_; }
  void update(const Json& state) { call("Update '" + state.dump() + "'"); }
  void burst(int n) { call("Burst " + std::to_string(n)); }
  void forget() { call("Forget"); }
  Json calls() {
    const std::string out = call("Calls");
    // gdbus prints the text in single quotes inside a tuple, so the JSON lies between the first
    // and last quote.
    const auto first = out.find('\''), last = out.rfind('\'');
    if (first == std::string::npos || last <= first) return Json::array();
    return Json::parse(out.substr(first + 1, last - first - 1));
  }
  int count(const std::string& method) {
    int n = 0;
    for (const auto& c : calls())
      if (c[0] == method) ++n;
    return n;
  }

 private:
  std::string call(const std::string& method_and_args) {
    return test::capture("/usr/bin/gdbus call --session --dest " + name_ +
                         " --object-path /org/mpris/MediaPlayer2 --method org.nubix.FakePlayer." + method_and_args +
                         " 2>/dev/null");
  }
  std::string name_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace spotify_test
