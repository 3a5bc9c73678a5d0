#include "hook/hook_main.h"

#include <thread>

#include "hook/answers.h"
#include "hook/bridge_worker.h"
#include "hook/event_names.h"
#include "hook/hook_event.h"
#include "hook/status_line.h"
#include "hook/waits.h"
#include "platform/console.h"
#include "platform/process_snapshot.h"

namespace hook {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

[[noreturn]] void finish(const std::optional<std::string>& answer) {
  if (answer) platform::write_stdout(*answer + "\n");
  platform::exit_now(0);
}

}  // namespace

void hook_main(const std::vector<std::string>& args) {
  platform::ignore_broken_pipe();
  const HookInvocation invocation = parse_invocation(args);
  if (invocation.status_line) status_line_main();

  std::string raw_input = platform::read_all_stdin();
  if (raw_input.starts_with(kByteOrderMark)) raw_input.erase(0, kByteOrderMark.size());
  const std::string current_folder = utf8_lossy(platform::current_folder());

  auto input = parse_json(raw_input);
  if (!input || !input->is_object())
    finish(agent_answer(invocation.agent, normalize_event_name(invocation.event_fallback), std::nullopt,
                        std::nullopt));

  PreparedEvent prepared =
      prepare_hook_event(std::move(*input), invocation, HookEnvironment::from_process(), current_folder);
  const bool bridge = invocation.account && is_bridge_event(prepared.raw_event);
  if (prepared.blocks && bridge && prepared.question_input) prepared.event["nubix_wait_s"] = kQuestionWaitSeconds;
  // This program has usually exited when the main program gets to its line: the parent lets it
  // find the agent's window all the same. Its own id lets the main program tell whether both ids
  // are numbered as it numbers processes (a sandbox's pid namespace numbers them its own way).
  prepared.event["nubix_parent_pid"] = platform::parent_process_id();
  prepared.event["nubix_pid"] = platform::own_process_id();
  const std::string line = hook_line(prepared.event);

  const auto start = Clock::now();
  ResultChannel results;
  SignalChannel signal;

  std::optional<Clock::time_point> bridge_deadline;
  if (bridge) {
    const BridgeTimings timings;
    const auto folder = bridge_folder();
    BridgeRequest request{
        .account = *invocation.account,
        .event = prepared.raw_event,
        .body = raw_input,
        .port = bridge_port(),
        .bridge_seen_recently = bridge_seen_recently(prepared.raw_event, folder),
        .bridge_folder = folder,
    };
    bridge_deadline = start + bridge_timeout_for(timings, prepared.raw_event) + kBridgeMargin;
    std::thread(bridge_thread, std::move(request), timings, results.sender(), signal.sender()).detach();
  }

  const bool question_wait = prepared.blocks && bridge && prepared.question_input;
  const auto pipe_wait = !prepared.blocks ? nonblocking_pipe_wait() : question_wait ? kQuestionPipeWait : kBlockingPipeWait;
  PipeJob job{
      .line = line,
      .deadline = start + pipe_wait,
      .agent = invocation.agent,
      .event = prepared.normalized_event,
      .question_input = prepared.question_input,
      .signal_wait = prepared.blocks && bridge ? std::optional(kSignalWait) : std::nullopt,
      .blocks = prepared.blocks,
  };
  // Without the bridge the pipe is the only source: its exchange runs here, bounded by its own
  // deadline (a thread and the wake-up of this one cost a tenth or more of a hook call).
  if (!bridge)
    finish(pick_answer(Answers{.pipe = pipe_answer(job)}, invocation.agent, prepared.normalized_event,
                       prepared.question_input));
  std::thread(pipe_thread, std::move(job), signal, results.sender()).detach();

  const Answers answers = wait_for_answers(results, start + pipe_wait, bridge_deadline, prepared.blocks);
  finish(pick_answer(answers, invocation.agent, prepared.normalized_event, prepared.question_input));
}

}  // namespace hook
