#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>

#include "app/foundation/runtime.h"
#include "tests/support/program.h"

namespace {

using namespace std::chrono_literals;

// The shutdown's stop: quick work ends within the limit; a blocking task that runs on (a tool with
// minutes left on its own limit) is reported instead of waited for, and is never cut short.
TEST(AsyncRuntime, AStopWithALimitWaitsForQuickWorkAndReportsLongWork) {
  {
    AsyncRuntime rt(2, 2);
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) boost::asio::post(rt.blocking(), [&] { ++done; });
    ASSERT_TRUE(test::eventually([&] { return done.load() == 4; }));
    EXPECT_TRUE(rt.stop(5s));
    EXPECT_TRUE(rt.finished());
    EXPECT_TRUE(rt.stop(5s));  // idempotent
  }

  std::atomic<bool> started{false}, ended{false};
  std::promise<void> release;
  {
    AsyncRuntime rt(1, 1);
    boost::asio::post(rt.blocking(), [&, go = release.get_future().share()] {
      started = true;
      go.wait();
      ended = true;
    });
    ASSERT_TRUE(test::eventually([&] { return started.load(); }));
    EXPECT_FALSE(rt.stop(20ms));
    EXPECT_FALSE(rt.finished());
    EXPECT_FALSE(ended.load());
    release.set_value();
    // Destroying the runtime waits for the task it left running.
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
