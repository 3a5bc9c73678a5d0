#pragma once
// One hook call's answer sources (the main program over the pipe and, with an account, the bridge),
// their worker threads and deadlines, and the choice of the text to print.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "hook/channel.h"
#include "hook/text.h"

namespace hook {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The seven fixed durations of the bridge path.
struct BridgeTimings {
  milliseconds connect_cap{300};              // one TCP connection to the bridge
  milliseconds other_events{300};             // budget of events not listed below
  milliseconds tool_events{3000};             // PreToolUse, PostToolUse, PostToolUseFailure, UserPromptSubmit, Stop
  milliseconds permission{590000};            // PermissionRequest
  milliseconds away_after_drop{30000};        // reconnecting after the bridge dropped a request
  milliseconds first_failure_window{5000};    // retrying a first failure when the bridge was seen lately
  milliseconds retry_pause{1000};             // between PermissionRequest attempts
};

// The bridge budget of a raw (agent-spelled) event name.
milliseconds bridge_timeout_for(const BridgeTimings& timings, std::string_view raw_event);

// Pipe waits: an event that does not block, a blocking one, a blocking AskUserQuestion while the
// bridge also runs; the main thread waits for the bridge this long past its budget.
inline constexpr milliseconds kPipeWait{2000};
inline constexpr milliseconds kBlockingPipeWait{110000};
inline constexpr milliseconds kQuestionPipeWait{580000};
inline constexpr milliseconds kBridgeMargin{500};
inline constexpr milliseconds kSignalWait{200};
inline constexpr int kQuestionWaitSeconds = 578;

// The wait of an event that does not block: kPipeWait, or NUBIX_HOOK_PIPE_WAIT_MS when that is set
// (tests that start hundreds of sanitized hooks at once on a busy machine, where two seconds of
// wall time can pass before a hook gets to run).
milliseconds nonblocking_pipe_wait();

enum class Source { Pipe, Bridge };
struct WorkerReport {
  Source source;
  std::optional<std::string> answer;  // the exact text to print
};

using ResultChannel = Channel<WorkerReport>;
using SignalChannel = Channel<bool>;

struct PipeJob {
  std::string line;
  Clock::time_point deadline;  // the exchange gives up here, whichever thread runs it
  std::string agent;
  std::string event;  // normalised
  std::optional<Json> question_input;
  std::optional<milliseconds> signal_wait;
  bool blocks = false;
};

// Sends the line and converts a reply to the agent's format (a reply that only repeats the
// agent's default answer counts as none, leaving room for the bridge's answer).
std::optional<std::string> pipe_answer(const PipeJob& job);

// The pipe worker beside the bridge's: waits for the bridge's first connection attempt when asked
// to, then reports pipe_answer.
void pipe_thread(PipeJob job, SignalChannel signal, ResultChannel::Sender results);

struct Answers {
  std::optional<std::string> pipe;
  std::optional<std::string> bridge;
};
// Collects reports until both sources are done or past their deadlines; a blocking event stops at
// the first answer.
Answers wait_for_answers(const ResultChannel& results, Clock::time_point pipe_deadline,
                         std::optional<Clock::time_point> bridge_deadline, bool blocks);

// The pipe answer, else the bridge answer, else the agent's default answer (possibly nothing).
std::optional<std::string> pick_answer(const Answers& answers, std::string_view agent, std::string_view event,
                                       const std::optional<Json>& question_input);

}  // namespace hook
