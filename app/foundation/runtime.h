#pragma once
// "The asynchronous runtime": one io_context run by a few threads, plus "the blocking-task pool"
// for short blocking work, plus a serial io_context run by one thread of its own. Started on first use; stopped by the orderly shutdown, so that none of
// its threads still runs while the program's statics are destroyed. Stop from one thread only.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;

class AsyncRuntime {
 public:
  explicit AsyncRuntime(unsigned io_threads = 4, unsigned blocking_threads = 8);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::io_context& io() { return io_; }
  // Run by a single thread: a server whose handlers are short and ordered (the hook pipe) goes from
  // a socket's readiness to its handler and on to the next socket on one thread, without waking
  // another one between the steps - on a busy machine each such wake-up costs more than the work.
  asio::io_context& serial_io() { return serial_io_; }
  asio::thread_pool& blocking() { return blocking_; }

  // Ends the io threads and waits for them and for the blocking pool. Idempotent.
  void stop();
  // The same, but waits at most `limit` for blocking tasks still running (a command-line tool with
  // a two-minute limit, say); false when some are left running. Their threads are then never
  // joined, so the process must end without running its static destructors (std::_Exit).
  bool stop(std::chrono::milliseconds limit);
  // False after a stop that left blocking tasks running. Destroying the runtime then waits for them.
  bool finished() const { return finished_; }

 private:
  // Ends the runtime's threads and stops the blocking pool taking tasks.
  void stop_runtime_threads();
  asio::io_context io_;
  asio::io_context serial_io_{1};
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> serial_guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  bool finished_ = true;
  std::shared_future<void> blocking_joined_;  // set by a stop with a limit
};

// The process-wide runtime.
AsyncRuntime& async_runtime();
