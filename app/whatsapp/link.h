#pragma once
// The WhatsApp link: the running connection to the gateway, made of the gateway client (the
// provider), the loopback webhook listener, a supervisor that checks the gateway every 5 s, and the
// gateway program when this program runs it. Every start and every stop adds 1 to the link
// generation; tasks of an older generation drop their results.
//
// apply, stop and restart are plain calls on the caller's thread: they start tasks on the runtime
// and never wait for them. None may be called with the state lock held, except
// ensure_gateway_process, which needs it.
#include <chrono>
#include <cstdint>
#include <string>

#include "app/foundation/json.h"
#include "app/whatsapp/state.h"

inline constexpr std::chrono::seconds kSupervisorTick{5};
// A longer gap between two ticks means the computer slept (or the task starved).
inline constexpr std::chrono::seconds kSupervisorPause{30};
// No periodic sync this soon after a webhook delivery.
inline constexpr std::chrono::seconds kSyncQuietAfterDelivery{300};
inline constexpr int64_t kSyncOverlapMs = 30'000;
inline constexpr uint32_t kFastCheckFailures = 12;

// Makes the link match link_wanted(): stops it (conversations forgotten) when it is not wanted,
// starts it when it is wanted and not running, else only publishes the views.
void apply_whatsapp();
// Ends the running link; clear also forgets the conversations and the open chat. The gateway
// program is stopped when the link is no longer wanted. Publishes no view (its callers do).
void stop_whatsapp(bool clear);
// A stop (keeping the conversations while the link is wanted) followed by apply_whatsapp.
void restart_whatsapp();
// Starts one setup session unless one runs or no link runs.
void run_gateway_setup();
// With the state lock held: hands the wanted gateway program state (autoStart and the gowa
// dialect) to the gateway process task.
void ensure_gateway_process(const WhatsappState& state);
// At program exit, on the main thread: ends the link and stops the gateway program before returning.
void whatsapp_exit_steps();

// The pause flag the supervisor consults (the shell's app_paused); none: never paused.
using WhatsappPausedReader = bool (*)();
void set_whatsapp_paused_reader(WhatsappPausedReader reader);
// The time between supervisor ticks: kSupervisorTick, or a test's own.
void set_whatsapp_tick_interval(std::chrono::milliseconds interval);
// One supervisor tick for the link generation: false once the generation changed (the supervisor
// then ends). previous is the instant of the previous tick, moved on to now.
bool whatsapp_supervisor_tick(uint64_t generation, SteadyTime& previous);

// The body of whatsapp_test: asks the running link's gateway (or the configured one) for its
// status, without changing the state. While the gateway is unreachable and this program's own
// gateway process runs (just started, perhaps), asks again after retry_pause, up to 8 times.
Json test_gateway(std::chrono::milliseconds retry_pause = std::chrono::seconds(1));
