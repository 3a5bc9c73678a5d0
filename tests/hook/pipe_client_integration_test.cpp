// The hook's end of the pipe keeps its own deadline: the exchange runs on the hook's main thread,
// so nothing else would end a write or a read that a stuck main program never lets finish.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hook/pipe_client.h"
#include "tests/hook/pipe_stand_in.h"
#include "tests/support/temp_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A main program that is stuck: its listener queues connections but never takes them, so the
// hook's connect succeeds and nothing it sends is ever read or answered.
test::PipeBehaviour stuck() { return {.accept_delay = 600s}; }

TEST(HookPipeClient, AStuckServerEndsTheExchangeAtItsDeadline) {
  test::TempEnv temp;
  test::PipeStandIn server(stuck());
  struct Case {
    const char* name;
    std::string line;
    bool expect_reply;
  };
  // Far more than the socket's buffers hold: the write itself waits.
  std::string long_line(16u << 20, 'x');
  long_line += '\n';
  const Case cases[] = {
      {"waiting for the answer to a short line", "{\"hook_event_name\":\"PermissionRequest\"}\n", true},
      {"writing a line nobody reads", std::move(long_line), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    EXPECT_EQ(hook::pipe_client(c.line, c.expect_reply, start + 300ms), std::nullopt);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 30s);  // far below the stand-in's ten minutes, with room for a loaded machine
  }
}

}  // namespace
