#pragma once
// For a test program that runs the shared async runtime: its threads are stopped after the last
// test, while everything they may touch still exists, and before OpenSSL's exit handler runs, so
// that the per-thread state OpenSSL keeps for them is freed.
#include <gtest/gtest.h>

#include "app/foundation/runtime.h"

namespace test {

class StopRuntime : public ::testing::Environment {
 public:
  void TearDown() override { async_runtime().stop(); }
};
inline const ::testing::Environment* const kStopRuntime = ::testing::AddGlobalTestEnvironment(new StopRuntime);

}  // namespace test
