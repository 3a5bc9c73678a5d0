#pragma once
// Turning dictation on and off: watch_flow_keys sets the key watch from the preferences, starts the
// key hook thread ("bravik-flow-key", the 15 bytes of "bravik-flow-keys" a thread name can hold)
// and the dictation loop thread ("bravik-flow"), and keeps both in FlowState's key watcher.
#include <memory>

#include "app/flow/state.h"

// Does nothing while a key watcher runs. Without a display the watcher runs without a hook: the
// pill's buttons still reach the loop.
void watch_flow_keys(const std::shared_ptr<FlowState>& flow);

// Takes the key watcher out, sends Stop through it and lets it go: the hook thread stops and the
// loop thread ends (waited for). Nothing without a watcher.
void stop_flow_keys(FlowState& flow);
