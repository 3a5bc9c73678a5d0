/*
 * Holds one gateway child process and makes it match the wanted program, address and credential.
 * The task functions queue work on a strand of the blocking pool, since starting and stopping can
 * block; that work then takes the mutex of a single slot, which keeps the child and what it was
 * started with. A start request without a runnable program or a loopback address stops the current
 * child instead. Closing bars later starts, including those still queued.
 */
#include "app/whatsapp/process.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/runtime.h"
#include "app/foundation/url.h"
#include "app/foundation/util.h"
#include "app/whatsapp/gateway.h"
#include "app/whatsapp/state.h"
#include "platform/env.h"
#include "platform/process.h"

namespace {

struct GatewayChildSlot {
  std::mutex mutex;  // held for a whole start decision and start, or a whole stop
  // May hold a process that has already ended; only poll_exit tells.
  std::optional<platform::Process> child;
  std::optional<std::string> identity;  // program, address and credential, 0x1F between them
  std::optional<SteadyTime> lastStart;
  bool closed = false;  // the program is ending: nothing starts any more
};

GatewayChildSlot& child_slot() {
  // Never destroyed: the exit steps stop the child explicitly before the program ends.
  static auto* slot = new GatewayChildSlot;
  return *slot;
}

// The caller holds slot.mutex. Clearing the identity, even with no child, lets the next start of
// the same program pass the restart spacing.
void stop_child(GatewayChildSlot& slot) {
  slot.identity.reset();
  if (!slot.child) return;
  platform::Process child = std::move(*slot.child);
  slot.child.reset();
  auto ended = child.poll_exit();
  if (ended && !*ended) {
    (void)child.kill();
    // Up to 20 waits of 50 ms, so about a second with the mutex held; a child still running after
    // that gets a second kill.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ended = child.poll_exit();
      if (!ended || *ended) break;
    }
    if (ended && !*ended) (void)child.kill();
  }
  (void)child.reap();
}

// "~/bin/gowa" becomes bin/gowa under the home folder. The slash is cut too, since joining a path
// that begins with one would discard the home folder. A bare "~" or "~name/x" stays as it is.
std::filesystem::path program_path(const std::string& trimmed) {
  if (trimmed.size() >= 2 && trimmed[0] == '~' && (trimmed[1] == '/' || trimmed[1] == '\\'))
    return home_dir() / trimmed.substr(2);
  return trimmed;
}

// The loopback port the child must serve, or nothing for an address the child must not serve.
std::optional<int> local_gateway_port(const std::string& url) {
  const auto parsed = parse_url(url);
  if (!parsed || !parsed->host) return std::nullopt;
  // Brackets are stripped so that "[::1]" and "::1" both match below.
  std::string_view host = *parsed->host;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return std::nullopt;
  return parsed->port;
}

platform::Command gateway_command(const std::filesystem::path& program, int port, const std::string& credential) {
  platform::Command command;
  // Made absolute because the child gets another working directory, against which a relative path
  // could be resolved.
  command.program = std::filesystem::absolute(program).string();
  command.args = {"rest", "--host=127.0.0.1", "--port=" + std::to_string(port), "--auto-download-media=false"};
  command.env.emplace_back("APP_UI_ENABLED", "false");
  // An APP_BASIC_AUTH of our own environment must never reach the gateway.
  command.env.emplace_back("APP_BASIC_AUTH", credential.find(':') != std::string::npos
                                                 ? std::optional<std::string>(credential)
                                                 : std::nullopt);
  command.cwd = gateway_dir().string();
  return command;
}

// Start and stop tasks run in the order they were queued: a stop queued before a start never
// overtakes it on another pool thread.
auto& gateway_strand() {
  static auto* strand = new asio::strand<asio::thread_pool::executor_type>(async_runtime().blocking().get_executor());
  return *strand;
}

}  // namespace

std::filesystem::path gateway_dir() { return local_data_dir() / "GOWA"; }

std::filesystem::path gateway_exe_path() { return gateway_dir() / (std::string("gowa") + platform::kExeSuffix); }

bool is_runnable_exe(const std::filesystem::path& path) {
  return !path.empty() && platform::is_executable_regular_file(path.string());
}

// The checks before the lock may call stop_gateway_process, which takes the same non-recursive
// mutex; below the lock only stop_child may be used.
void start_gateway_process(bool run, std::string_view gowa_path, std::string_view url, std::string_view credential) {
  if (!run) return stop_gateway_process();
  const std::string trimmed_path = trim_space(gowa_path);
  const std::filesystem::path program = program_path(trimmed_path);
  const std::string trimmed_url = trim_space(url);
  const std::optional<int> port = local_gateway_port(trimmed_url);
  if (!port) return stop_gateway_process();
  if (trimmed_path.empty() || !is_runnable_exe(program)) {
    app_log("whatsapp: GOWA binary missing or not runnable");
    return stop_gateway_process();
  }
  // The separator keeps the parts distinct: without it "a" and "bc" would equal "ab" and "c". A
  // changed credential alone is enough to restart the child.
  const std::string identity = program.string() + '\x1f' + trimmed_url + '\x1f' + std::string(credential);

  GatewayChildSlot& slot = child_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.closed) return;
  bool replace = false;
  if (slot.child) {
    auto ended = slot.child->poll_exit();
    if (ended && !*ended) {
      if (slot.identity == identity) return;
      stop_child(slot);
      replace = true;
    }
  }
  // The same program, ended soon after its last start, is not started again yet. No retry is
  // scheduled here, so a later call has to ask again. A change of settings is not held back.
  if (!replace && slot.identity == identity && slot.lastStart &&
      whatsapp_now() - *slot.lastStart < kGatewayRestartSpacing)
    return;

  std::error_code error;
  // The folder is the child's working directory and must exist before the spawn.
  std::filesystem::create_directories(gateway_dir(), error);
  if (error) {
    app_log("whatsapp: GOWA folder: " + error.message());
    return;
  }
  auto started = platform::spawn(gateway_command(program, *port, std::string(credential)));
  slot.lastStart = whatsapp_now();
  if (!started) {
    app_log("whatsapp: GOWA could not start: " + started.error());
    return;
  }
  app_log("whatsapp: GOWA started (pid " + std::to_string(started->pid()) + ")");
  // The previous child, already ended, is reaped before its slot is overwritten; after a failed
  // spawn it stays there for a later start or stop.
  if (slot.child) (void)slot.child->reap();
  slot.child = std::move(*started);
  slot.identity = identity;
}

void stop_gateway_process() {
  GatewayChildSlot& slot = child_slot();
  std::lock_guard lock(slot.mutex);
  stop_child(slot);
}

// The flag is set under the mutex that starts hold, so a start either finishes first and its child
// is stopped here, or it sees the flag and does nothing.
void close_gateway_process() {
  GatewayChildSlot& slot = child_slot();
  std::lock_guard lock(slot.mutex);
  slot.closed = true;
  stop_child(slot);
}

void start_gateway_task(bool run, std::string gowa_path, std::string url) {
  asio::post(gateway_strand(), [run, gowa_path = std::move(gowa_path), url = std::move(url)] {
    // Read when the task runs, not when it is queued, so a waiting start uses the credential of
    // that moment.
    const std::string credential = run ? gateway_credential().value_or("") : "";
    start_gateway_process(run, gowa_path, url, credential);
  });
}

void stop_gateway_task() {
  asio::post(gateway_strand(), [] { stop_gateway_process(); });
}

// Queues a marker behind the earlier tasks and blocks until it runs. Called from a task on this
// strand it would wait forever.
void wait_gateway_tasks() {
  std::promise<void> done;
  auto future = done.get_future();
  asio::post(gateway_strand(), [&done] { done.set_value(); });
  future.wait();
}

// An ended child, or one whose state cannot be read, gives nullopt. The call waits for a start or
// stop in progress.
std::optional<pid_t> gateway_child_pid() {
  GatewayChildSlot& slot = child_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.child) return std::nullopt;
  auto ended = slot.child->poll_exit();
  if (!ended || *ended) return std::nullopt;
  return slot.child->pid();
}
