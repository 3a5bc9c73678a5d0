/*
 * Runs the bridge exchanges of one hook call under a single deadline and turns their outcome into
 * one report. bridge_thread makes one attempt, or hands over to permission_loop, which repeats
 * post_to_bridge until there is an answer, a silent outcome or a reason to give up. Both paths
 * meet at the same send, with an empty answer when the bridge decided nothing.
 */
#include "hook/bridge_worker.h"

#include <thread>

namespace hook {

namespace {

BridgeLogMessage error_text(BridgeFailure failure) {
  switch (failure) {
    case BridgeFailure::NotRunning:
      return {BridgeLogMessage::Kind::NotRunning, {}};
    case BridgeFailure::NoAnswer:
      return {BridgeLogMessage::Kind::NoAnswer, {}};
    case BridgeFailure::Closed:
      break;
  }
  return BridgeLogMessage::said("a ponte fechou a conexão sem responder");
}

long long whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Treats two failures differently: a connection closed midway shows that a bridge was there and is
// retried by count, while a failed connection is retried by elapsed time.
std::optional<std::string> permission_loop(const BridgeRequest& request, const BridgeTimings& timings,
                                           Clock::time_point deadline, const BridgeLogContext& log,
                                           const SignalChannel::Sender& signal) {
  int drops = 0;
  auto last_drop = Clock::now();
  std::optional<Clock::time_point> first_failure;
  for (;;) {
    const BridgeOutcome outcome = post_to_bridge(request, timings, deadline, log, signal);
    if (outcome.kind == BridgeOutcome::Kind::Answered) return outcome.answer;
    // Silent is final as well; only Failed outcomes are tried again.
    if (outcome.kind == BridgeOutcome::Kind::Silent) return std::nullopt;
    if (outcome.failure == BridgeFailure::Closed) {
      ++drops;
      last_drop = Clock::now();
      if (drops == 1) log_hook_error(log, BridgeLogMessage::said("PermissionRequest: a ponte caiu no meio; reconectando"));
      // Drops add up over the whole loop and are never reset: the first five lead to another
      // attempt, the sixth ends it.
      if (drops >= 6) {
        log_hook_error(log, BridgeLogMessage::said("PermissionRequest: a ponte caiu " + std::to_string(drops) +
                                                   " vezes; o pedido ficou só no PC"));
        return std::nullopt;
      }
    } else if (drops > 0) {
      // Once there has been a drop, the outage is measured from the latest one, and the
      // first-failure rule below no longer applies.
      const auto away = Clock::now() - last_drop;
      if (away >= timings.away_after_drop) {
        log_hook_error(log, BridgeLogMessage::said("PermissionRequest: a ponte ficou fora " +
                                                   std::to_string(whole_seconds(away)) + " s; o pedido ficou só no PC"));
        return std::nullopt;
      }
    } else {
      if (!first_failure) first_failure = Clock::now();
      // Without a recent sighting of the bridge the first failed connection ends the loop; with
      // one, attempts go on until first_failure_window has passed since that first failure.
      if (!request.bridge_seen_recently || Clock::now() - *first_failure >= timings.first_failure_window) {
        log_hook_error(log, error_text(outcome.failure));
        return std::nullopt;
      }
    }
    // The pause is counted in, so the thread does not sleep up to the deadline just to start an
    // attempt with no time left.
    if (Clock::now() + timings.retry_pause >= deadline) {
      log_hook_error(log, BridgeLogMessage::said("sem resposta em " + std::to_string(timings.permission.count()) + " ms"));
      return std::nullopt;
    }
    std::this_thread::sleep_for(timings.retry_pause);
  }
}

}  // namespace

void bridge_thread(BridgeRequest request, BridgeTimings timings, ResultChannel::Sender results,
                   SignalChannel::Sender signal) {
  // Fixed once at the start, so retries and pauses all draw on the same allowance.
  const auto deadline = Clock::now() + bridge_timeout_for(timings, request.event);
  const BridgeLogContext log{request.bridge_folder, request.port, request.account, request.event};
  std::optional<std::string> answer;
  if (request.event == "PermissionRequest") {
    answer = permission_loop(request, timings, deadline, log, signal);
  } else {
    const BridgeOutcome outcome = post_to_bridge(request, timings, deadline, log, signal);
    if (outcome.kind == BridgeOutcome::Kind::Answered)
      answer = outcome.answer;
    else if (outcome.kind == BridgeOutcome::Kind::Failed)
      log_hook_error(log, error_text(outcome.failure));
  }
  // Sent after failures too, so the receiver learns that this source has finished.
  results.send(WorkerReport{Source::Bridge, std::move(answer)});
}

}  // namespace hook
