#pragma once
// A child program with its standard input and output piped to us and its standard error discarded,
// in its own process group and ended with us (Windows: a process started without a window with
// piped standard streams). The writer and the reader may run on two threads.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class PipedChild {
 public:
  // Starts `program` (a path) with `args` after the program name.
  static std::expected<PipedChild, std::string> start(const std::string& program, const std::vector<std::string>& args);

  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&&) = delete;
  PipedChild(const PipedChild&) = delete;
  ~PipedChild();  // closes our pipe ends; neither waits for nor ends the child

  // Writes all bytes to the child's standard input (as far as it reads them), then closes it.
  void write_input_and_close(std::string_view bytes);
  // Reads up to `size` bytes of its output: the count, 0 at the end, -1 on an error.
  long read_output(char* buffer, std::size_t size);

  enum class State { Running, Ended, Failed };
  // Non-blocking check of whether the child has ended (reaps it when it has).
  State check();
  // Ends the child and everything in its process group.
  void kill_all();

 private:
  PipedChild(int pid, int in_fd, int out_fd) : pid_(pid), in_fd_(in_fd), out_fd_(out_fd) {}
  int pid_;
  int in_fd_;
  int out_fd_;
};

}  // namespace platform
