#include "app/agents/codex_usage.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/foundation/json_read.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBuffer = 8192;
constexpr size_t kMaxLine = 262'144;
constexpr size_t kMaxTotal = 2'097'152;
constexpr auto kAnswerWait = std::chrono::seconds(15);
// The tool was killed with SIGKILL: it ends at once unless stuck in the kernel. Past this the
// process is left to a background reaper so that the busy flag never stays set.
constexpr auto kReapWait = std::chrono::seconds(5);

std::atomic<bool> codex_read_busy{false};

// The reader's one message to the waiting reading.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  bool sent = false;
  std::optional<Json> answer;

  void send(std::optional<Json> a) {
    std::lock_guard lock(mutex);
    if (sent) return;
    answer = std::move(a);
    sent = true;
    cv.notify_all();
  }
};

// The answer in one line: an object whose "id" is the integer 2; its "result" when an object.
// nullopt: not that line. A present but empty optional inside: that line, without an answer.
std::optional<std::optional<Json>> id2_reply(std::string_view line) {
  Json j = read_json_or_discarded(line);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto id = j.find("id");
  if (id == j.end() || !id->is_number_integer() || id->get<int64_t>() != 2) return std::nullopt;
  auto result = j.find("result");
  if (result == j.end() || !result->is_object()) return std::optional<Json>();
  return std::optional<Json>(*result);
}

void read_replies(platform::UniqueFd out, std::shared_ptr<Channel> channel) {
  std::optional<Json> answer;
  std::string line;
  size_t total = 0;
  char buf[kReadBuffer];
  bool done = false;
  while (!done) {
    auto n = platform::read_some(out.get(), buf, sizeof buf);
    if (!n || *n == 0) {
      // The end of the stream; a last line without its line feed still counts.
      if (n && !line.empty())
        if (auto reply = id2_reply(line)) answer = *reply;
      break;
    }
    if (total + *n > kMaxTotal) break;
    total += *n;
    for (size_t i = 0; i < *n && !done; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        if (line.size() > kMaxLine) done = true;
        continue;
      }
      if (auto reply = id2_reply(line)) {
        answer = *reply;
        done = true;
      }
      line.clear();
    }
  }
  out.reset();
  channel->send(std::move(answer));
}

// The candidate's folder first on the child's PATH. A folder holding ":" cannot be put on it: the
// child keeps PATH as it is then.
std::optional<std::string> child_path(const fs::path& candidate) {
  const std::string dir = candidate.parent_path().string();
  if (dir.find(':') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  return path ? dir + ":" + path : dir;
}

struct BusyGuard {
  ~BusyGuard() { codex_read_busy.store(false, std::memory_order_release); }
};

void end_tool(platform::Process& process) {
  (void)process.kill_tree();
  (void)process.kill();
  if (process.reap(kReapWait)) return;
  std::thread([p = std::move(process)]() mutable { (void)p.reap(); }).detach();
}

}  // namespace

std::vector<fs::path> codex_candidates() {
  std::vector<fs::path> out;
  if (auto found = platform::find_on_path("codex")) out.emplace_back(*found);
  const auto home = platform::home_base_dir();
  const bool home_ok = home && fs::path(*home).is_absolute();
  if (home_ok) out.push_back(fs::path(*home) / ".npm-global/bin/codex");
  if (home_ok) out.push_back(fs::path(*home) / ".volta/bin/codex");
  if (auto local = platform::local_base_dir(); local && fs::path(*local).is_absolute())
    out.push_back(fs::path(*local) / "pnpm/codex");
  if (home_ok) {
    out.push_back(fs::path(*home) / ".bun/bin/codex");
    out.push_back(fs::path(*home) / ".local/bin/codex");
  }
  return out;
}

std::optional<Json> read_codex_plan_usage(bool paused) {
  if (paused) return std::nullopt;
  if (codex_read_busy.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
  BusyGuard busy;

  std::optional<fs::path> tool;
  for (const fs::path& c : codex_candidates()) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) {
      tool = c;
      break;
    }
  }
  if (!tool) return std::nullopt;

  auto in = platform::make_pipe();
  auto out = platform::make_pipe();
  if (!in || !out) return std::nullopt;
  platform::Command command{.program = tool->string(), .args = {"app-server"}};
  if (auto path = child_path(*tool)) command.env.emplace_back("PATH", *path);
  auto started = platform::spawn(command, {.stdin_fd = in->read.get(), .stdout_fd = out->write.get()});
  in->read.reset();
  out->write.reset();
  if (!started) return std::nullopt;
  platform::Process& process = *started;

  auto channel = std::make_shared<Channel>();
  std::thread(read_replies, std::move(out->read), channel).detach();

  std::optional<Json> answer;
  if (platform::write_all(in->write.get(), kCodexRequest)) {
    std::unique_lock lock(channel->mutex);
    if (channel->cv.wait_for(lock, kAnswerWait, [&] { return channel->sent; })) answer = std::move(channel->answer);
  }
  in->write.reset();
  channel.reset();
  end_tool(process);

  if (!answer) return std::nullopt;
  Json usage = Json::object();
  usage["rateLimits"] = answer->contains("rateLimits") ? (*answer)["rateLimits"] : Json(nullptr);
  usage["rateLimitResetCredits"] =
      answer->contains("rateLimitResetCredits") ? (*answer)["rateLimitResetCredits"] : Json(nullptr);
  return usage;
}

Json codex_plan_usage(bool paused) {
  try {
    if (auto usage = read_codex_plan_usage(paused)) return *usage;
  } catch (const std::exception&) {
  }
  return nullptr;
}
