/*
 * Runs work on two event loops and a pool for calls that may block. serial_io_ has a single
 * thread, so its handlers never overlap, while io_ is shared by several. The work guards keep both
 * loops running while they are idle. Stopping ends the loops and joins their threads before it
 * waits for the pool, so it must be called from outside these threads.
 */
#include "app/foundation/runtime.h"

#include <pthread.h>

#include <future>
#include <string>

AsyncRuntime::AsyncRuntime(unsigned io_threads, unsigned blocking_threads)
    : guard_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor())),
      serial_guard_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(serial_io_.get_executor())),
      blocking_(blocking_threads) {
  threads_.emplace_back([this] {
    pthread_setname_np(pthread_self(), "async-serial");
    serial_io_.run();
  });
  for (unsigned i = 0; i < io_threads; ++i) {
    threads_.emplace_back([this, i] {
      const std::string name = "async-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      io_.run();
    });
  }
}

AsyncRuntime::~AsyncRuntime() {
  stop();
  // After a stop that ran out of time, the detached joiner still uses blocking_, so the members
  // may go only once it has joined.
  if (blocking_joined_.valid()) blocking_joined_.wait();
}

void AsyncRuntime::stop_runtime_threads() {
  stopped_ = true;
  guard_.reset();
  serial_guard_.reset();
  io_.stop();
  serial_io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Tasks not started yet are dropped; a running one may block for as long as its own limit.
  blocking_.stop();
}

void AsyncRuntime::stop() {
  if (stopped_) return;
  stop_runtime_threads();
  blocking_.join();
}

bool AsyncRuntime::stop(std::chrono::milliseconds limit) {
  if (stopped_) return finished_;
  stop_runtime_threads();
  auto joined = std::make_shared<std::promise<void>>();
  blocking_joined_ = joined->get_future().share();
  std::thread joiner([this, joined] {
    blocking_.join();
    joined->set_value();
  });
  if (blocking_joined_.wait_for(limit) == std::future_status::ready) {
    joiner.join();
    return true;
  }
  joiner.detach();
  finished_ = false;
  return false;
}

AsyncRuntime& async_runtime() {
  static AsyncRuntime runtime;
  return runtime;
}
