#pragma once
// "The asynchronous runtime": one io_context run by a few threads, plus "the blocking-task pool"
// for short blocking work. Started on first use; stopped by the orderly shutdown.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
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
  asio::thread_pool& blocking() { return blocking_; }

  // Ends the io threads and waits for them and for the blocking pool. Idempotent.
  void stop();

 private:
  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// The process-wide runtime.
AsyncRuntime& async_runtime();
