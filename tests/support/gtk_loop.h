#pragma once
// Nubix's main loop for tests that need one: GTK runs on a thread of its own (it serves the
// clipboard a paste owns) from construction until destruction.
#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/program.h"

namespace test {

class GtkLoop {
 public:
  GtkLoop() {
    thread_ = std::thread([this] {
      gtk_init(nullptr, nullptr);
      g_idle_add(+[](gpointer p) -> gboolean {
        auto* self = static_cast<GtkLoop*>(p);
        std::lock_guard lock(self->m_);
        self->running_ = true;
        self->cv_.notify_all();
        return G_SOURCE_REMOVE;
      }, this);
      gtk_main();
    });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return running_; });
  }
  ~GtkLoop() {
    g_idle_add(+[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
    thread_.join();
  }
  GtkLoop(const GtkLoop&) = delete;
  GtkLoop& operator=(const GtkLoop&) = delete;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace test
