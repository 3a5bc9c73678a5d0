#include "hook/status_line.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "hook/channel.h"
#include "hook/hook_event.h"
#include "hook/pipe_client.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/piped_child.h"

namespace hook {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kChildLimit = 10s;
constexpr auto kChildPoll = 10ms;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kPreviousFileName = "statusline-previous.json";

std::optional<std::string> read_file(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return std::nullopt;
  std::string text;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) return std::nullopt;
  return text;
}

// The child's output as the reader thread collects it.
struct OutputBuffer {
  std::mutex mutex;
  std::condition_variable cv;
  std::string bytes;
  bool done = false;
};

}  // namespace

std::optional<std::string> status_line_event(std::string_view input) {
  const auto parsed = parse_json(input);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto limits = parsed->find("rate_limits");
  if (limits == parsed->end() || !limits->is_object()) return std::nullopt;
  Json event = Json::object();
  event["hook_event_name"] = "StatusLine";
  event["rate_limits"] = *limits;
  const auto session = parsed->find("session_id");
  event["session_id"] = session == parsed->end() ? Json(nullptr) : *session;
  truncate_all_strings(event);
  return hook_line(event);
}

std::optional<std::string> previous_status_line_command(const std::filesystem::path& file) {
  const auto text = read_file(file);
  if (!text) return std::nullopt;
  const auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto command = parsed->find("command");
  if (command == parsed->end() || !command->is_string()) return std::nullopt;
  const auto& s = command->get_ref<const std::string&>();
  if (trim_unicode(s).empty()) return std::nullopt;
  return s;
}

std::vector<std::filesystem::path> bash_candidates(const std::optional<std::string>& git_bash_path,
                                                   const std::optional<std::string>& path_var) {
  std::vector<std::filesystem::path> out;
  const auto add = [&](std::filesystem::path p) {
    for (const auto& existing : out)
      if (existing == p) return;
    out.push_back(std::move(p));
  };
  if (git_bash_path && !git_bash_path->empty()) add(*git_bash_path);
  if (path_var) {
    std::string_view rest = *path_var;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      // An empty or relative entry would make bash come from the agent's working folder.
      if (!folder.empty() && folder.front() == '/') add(std::filesystem::path(folder) / "bash");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

void status_line_main() {
  std::string input = platform::read_all_stdin();
  if (input.starts_with(kByteOrderMark)) input.erase(0, kByteOrderMark.size());

  // The send thread's completion: its sender goes away when the thread ends. The send has limits of
  // its own; a busy machine may not even have started the thread yet, so the end of the send, not a
  // grace period, is what the process waits for (at most as long as for the previous command).
  const auto send_limit = Clock::now() + kChildLimit;
  Channel<bool> sent;
  bool sending = false;
  if (auto line = status_line_event(input)) {
    sending = true;
    std::thread([line = std::move(*line), done = sent.sender(), send_limit] { pipe_client(line, false, send_limit); })
        .detach();
  }

  const auto finish = [&] [[noreturn]] (std::string_view output) {
    if (!output.empty()) platform::write_stdout(output);
    if (sending) sent.receive_until(send_limit);
    platform::exit_now(0);
  };

  const auto exe = platform::current_exe_path();
  if (!exe) finish({});
  const auto command = previous_status_line_command(std::filesystem::path(*exe).parent_path() / kPreviousFileName);
  if (!command) finish({});

  std::optional<std::filesystem::path> bash;
  for (const auto& candidate : bash_candidates(platform::env_var("CLAUDE_CODE_GIT_BASH_PATH"), platform::env_var("PATH"))) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      bash = candidate;
      break;
    }
  }
  if (!bash) finish({});

  auto started = platform::PipedChild::start(bash->string(), {"-c", *command});
  if (!started) finish({});
  // Lives until the process ends: the writer and reader threads use it.
  auto* child = new platform::PipedChild(std::move(*started));
  auto output = std::make_shared<OutputBuffer>();

  std::thread([child, input] { child->write_input_and_close(input); }).detach();
  std::thread([child, output] {
    char chunk[8192];
    for (;;) {
      const long n = child->read_output(chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard lock(output->mutex);
      const std::size_t room = kStatusLineOutputLimit - std::min(kStatusLineOutputLimit, output->bytes.size());
      output->bytes.append(chunk, std::min(room, static_cast<std::size_t>(n)));
    }
    std::lock_guard lock(output->mutex);
    output->done = true;
    output->cv.notify_all();
  }).detach();

  const auto limit = Clock::now() + kChildLimit;
  platform::PipedChild::State state = child->check();
  while (state == platform::PipedChild::State::Running && Clock::now() < limit) {
    std::this_thread::sleep_for(kChildPoll);
    state = child->check();
  }
  if (state != platform::PipedChild::State::Ended) {
    child->kill_all();
    finish({});
  }
  std::string printed;
  {
    std::unique_lock lock(output->mutex);
    // The reader may not have run yet on a busy machine: its end of output, not a grace period,
    // says the output is complete; the child's own limit bounds the wait.
    output->cv.wait_until(lock, limit, [&] { return output->done; });
    printed = output->bytes;
  }
  finish(printed);
}

}  // namespace hook
