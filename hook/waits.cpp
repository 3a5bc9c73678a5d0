/*
 * Runs the pipe exchange and combines its answer with the bridge's. Each worker sends one
 * WorkerReport through the shared result channel, and wait_for_answers collects them until both
 * sources are closed or a blocking event has an answer. pick_answer then makes the final choice,
 * with the pipe ahead of the bridge and the agent's default last.
 */
#include "hook/waits.h"

#include <cstdlib>

#include "hook/answers.h"
#include "hook/pipe_client.h"

namespace hook {

milliseconds nonblocking_pipe_wait() {
  const char* text = std::getenv("NUBIX_HOOK_PIPE_WAIT_MS");
  if (text == nullptr || *text == '\0') return kPipeWait;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // Trailing characters reject the whole value, so "500ms" gives the default. An overflowing
  // number is clamped by strtoll and then fails the range check.
  if (*end != '\0' || value < 1 || value > 600'000) return kPipeWait;
  return milliseconds(value);
}

milliseconds bridge_timeout_for(const BridgeTimings& timings, std::string_view raw_event) {
  if (raw_event == "PermissionRequest") return timings.permission;
  if (raw_event == "PreToolUse" || raw_event == "PostToolUse" || raw_event == "PostToolUseFailure" ||
      raw_event == "UserPromptSubmit" || raw_event == "Stop")
    return timings.tool_events;
  return timings.other_events;
}

std::optional<std::string> pipe_answer(const PipeJob& job) {
  // A reply is requested only for a blocking event; for the others the line is sent and the result
  // is empty.
  const std::optional<std::string> reply = pipe_client(job.line, job.blocks, job.deadline);
  std::optional<std::string> answer;
  if (reply) {
    answer = agent_answer(job.agent, job.event, reply, job.question_input);
    // Dropping a default answer keeps wait_for_answers from stopping on it while the bridge may
    // still deliver a real one.
    if (answer && answer == agent_answer(job.agent, job.event, std::nullopt, job.question_input)) answer.reset();
  }
  return answer;
}

void pipe_thread(PipeJob job, SignalChannel signal, ResultChannel::Sender results) {
  // Waits for the signal or the limit, whichever comes first. The job's deadline is absolute, so
  // this time is taken from the exchange.
  if (job.signal_wait) signal.receive_until(Clock::now() + *job.signal_wait);
  results.send(WorkerReport{Source::Pipe, pipe_answer(job)});
}

Answers wait_for_answers(const ResultChannel& results, Clock::time_point pipe_deadline,
                         std::optional<Clock::time_point> bridge_deadline, bool blocks) {
  Answers answers;
  bool pipe_open = true;
  bool bridge_open = bridge_deadline.has_value();
  for (;;) {
    const auto now = Clock::now();
    if (pipe_open && now >= pipe_deadline) pipe_open = false;
    if (bridge_open && now >= *bridge_deadline) bridge_open = false;
    if (!pipe_open && !bridge_open) break;
    // Sleeps until the nearer deadline of the open sources. With the pipe at 2 s and the bridge at
    // 3.5 s, the loop wakes at 2 s, closes the pipe and goes on waiting for the bridge.
    auto until = pipe_open ? pipe_deadline : *bridge_deadline;
    if (pipe_open && bridge_open && *bridge_deadline < until) until = *bridge_deadline;
    auto received = results.receive_until(until);
    if (received.status == ResultChannel::Status::Timeout) continue;
    if (received.status == ResultChannel::Status::Closed) break;
    WorkerReport& report = *received.value;
    if (report.source == Source::Pipe) {
      answers.pipe = std::move(report.answer);
      if (blocks && answers.pipe) break;
      // A report without an answer still closes its source, so a blocking event goes on with the
      // other one alone.
      pipe_open = false;
    } else {
      answers.bridge = std::move(report.answer);
      if (blocks && answers.bridge) break;
      bridge_open = false;
    }
  }
  return answers;
}

std::optional<std::string> pick_answer(const Answers& answers, std::string_view agent, std::string_view event,
                                       const std::optional<Json>& question_input) {
  // The order of arrival does not matter: when both answers were collected, the pipe's wins.
  if (answers.pipe) return answers.pipe;
  if (answers.bridge) return answers.bridge;
  return agent_answer(agent, event, std::nullopt, question_input);
}

}  // namespace hook
