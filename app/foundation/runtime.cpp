#include "app/foundation/runtime.h"

#include <pthread.h>

#include <string>

AsyncRuntime::AsyncRuntime(unsigned io_threads, unsigned blocking_threads)
    : guard_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor())),
      blocking_(blocking_threads) {
  for (unsigned i = 0; i < io_threads; ++i) {
    threads_.emplace_back([this, i] {
      const std::string name = "async-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      io_.run();
    });
  }
}

AsyncRuntime::~AsyncRuntime() { stop(); }

void AsyncRuntime::stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

AsyncRuntime& async_runtime() {
  static AsyncRuntime runtime;
  return runtime;
}
