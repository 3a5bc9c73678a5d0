#pragma once
// The bridge worker of one hook call: one exchange for most events; for a permission request a
// reconnecting loop, since its answer may come from the phone minutes later while the bridge
// restarts or drops connections in between. Failures are logged (Portuguese, rate-limited).
#include "hook/bridge.h"
#include "hook/waits.h"

namespace hook {

// Runs the exchanges, sends one report with source bridge and ends; ending drops the signal sender.
void bridge_thread(BridgeRequest request, BridgeTimings timings, ResultChannel::Sender results,
                   SignalChannel::Sender signal);

}  // namespace hook
