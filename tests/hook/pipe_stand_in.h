#pragma once
// A stand-in for the main program's hook pipe server: a real Unix socket at the hook pipe path that
// records what every client sent and answers as the test says.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test {

struct PipeBehaviour {
  std::optional<std::string> reply;      // written after the line arrived; nothing: close without writing
  std::chrono::milliseconds hold{0};     // pause before replying or closing
  std::chrono::milliseconds accept_delay{0};  // pause before each accept (keeps clients queued)
};

class PipeStandIn {
 public:
  // Listens at `path` (default: platform::hook_pipe_path()) with the given accept backlog.
  explicit PipeStandIn(PipeBehaviour behaviour = {}, std::optional<std::string> path = std::nullopt, int backlog = 64);
  ~PipeStandIn();
  PipeStandIn(const PipeStandIn&) = delete;
  PipeStandIn& operator=(const PipeStandIn&) = delete;

  // What each connection sent (up to and including its first "\n", or all of it up to the close).
  std::vector<std::string> received();
  // Waits until `count` connections have been served; false on time-out.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::string& path() const { return path_; }

 private:
  void serve();

  PipeBehaviour behaviour_;
  std::string path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace test
