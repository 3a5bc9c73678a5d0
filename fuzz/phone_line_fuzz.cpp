// A paired phone's side of the line protocol as one session reads it: any bytes, arriving in
// pieces of a size the first byte picks, through the line splitter, the hello and its checks, and
// every later line handled with the hub holding a session, an approval and a question (all
// switches on). "@A@" and "@Q@" in the input stand for the approval's and the question's
// fingerprints, which a phone learns from the lines it is sent. Every line the session sends is
// one JSON object; the application only hears of the approval and the question it published.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/phone_link/admission.h"
#include "app/phone_link/hub.h"
#include "app/phone_link/line_reader.h"
#include "app/phone_link/outgoing_queue.h"
#include "app/phone_link/protocol.h"
#include "app/phone_link/questions.h"
#include "app/phone_link/server.h"
#include "app/phone_link/sessions.h"
#include "app/phone_link/switches.h"

namespace asio = boost::asio;

namespace {

constexpr uint64_t kNow = 1'765'000'000'000;
constexpr std::string_view kToken = "q7Lx2fP0vW9sT4kR8mN1bZ6cY3hJ5gD0aE2uI7oQ4wX";

struct AllOn final : PhoneSwitches {
  bool details() const override { return true; }
  bool answers() const override { return true; }
  bool diffs() const override { return true; }
  bool usage() const override { return true; }
  bool recap() const override { return true; }
  bool relay() const override { return true; }
  std::vector<std::string> services() const override { return {"github", "stripe"}; }
};

struct CheckedEvents final : PhoneEvents {
  void decided(const std::string& request_id, bool) override {
    if (request_id != "req-1") __builtin_trap();
  }
  void get_diff(uint64_t, const std::string& pill_id, uint64_t) override {
    if (pill_id.empty() || pill_id.size() > 64) __builtin_trap();
  }
  void answered(const std::string& request_id, const Json& answers) override {
    if (request_id != "q-1" || !answers.is_object()) __builtin_trap();
  }
};

ApprovalIn approval() {
  return {.request_id = "req-1", .session_id = "s-1", .pill_id = "pill-1", .tool = "Bash", .command = "rm -rf build"};
}

QuestionIn question() {
  return {.request_id = "q-1",
          .session_id = "s-1",
          .pill_id = "pill-1",
          .questions = {{.question = "Which database?", .options = {{"Postgres", "the usual"}, {"SQLite", ""}}},
                        {.question = "Which tests?", .options = {{"unit", ""}, {"all", ""}}, .multi_select = true}}};
}

// The input's bytes as a stream that delivers a piece per read.
class InputSource final : public PhoneLineSource {
 public:
  InputSource(asio::io_context& io, std::string bytes, size_t piece) : io_(io), bytes_(std::move(bytes)), piece_(piece) {}

  void read_line(std::function<void(PhoneLine)> handler) override {
    asio::post(io_, [this, handler = std::move(handler)] {
      for (;;) {
        if (auto line = reader_.next(false)) return handler(std::move(*line));
        if (at_ >= bytes_.size()) {
          auto last = reader_.next(true);
          return handler(last ? std::move(*last) : PhoneLine{});
        }
        reader_.append(std::string_view(bytes_).substr(at_, piece_));
        at_ += piece_;
      }
    });
  }
  void cancel_read() override {}
  asio::any_io_executor executor() override { return io_.get_executor(); }

 private:
  asio::io_context& io_;
  const std::string bytes_;
  const size_t piece_;
  size_t at_ = 0;
  PhoneLineReader reader_;
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Takes every item the session queues, as the writer does.
void drain(asio::io_context& io, const std::shared_ptr<OutgoingQueue>& queue) {
  queue->pop([&io, queue](std::optional<OutgoingItem> item) {
    if (!item) return;
    const std::string line = item->is_close() ? item->close_line() : *item->text + "\n";
    if (line.find('\n') != line.size() - 1) __builtin_trap();
    const Json value = Json::parse(std::string_view(line).substr(0, line.size() - 1), nullptr, false);
    if (!value.is_object()) __builtin_trap();
    asio::post(io, [&io, queue] { drain(io, queue); });
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string approval_fingerprint = make_pending_approval(approval(), kNow).fingerprint;
  static const std::string question_fp = question_fingerprint(question());
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  replace_all(bytes, "@A@", approval_fingerprint);
  replace_all(bytes, "@Q@", question_fp);

  asio::io_context io;
  auto hub = std::make_shared<PhoneHub>(std::make_shared<CheckedEvents>());
  SessionIn session{.pill_id = "pill-1", .agent = "claude", .state = "working", .status_text = "Editing",
                    .steps = {"Read", "Edit"}, .files = {{.id = 3, .name = "src/main.cpp", .added = 4, .removed = 1}}};
  hub->hub_publish({session}, approval(), kNow);
  hub->hub_publish_question(question(), kNow);
  auto context = std::make_shared<ServerContext>("desk", hub, [] { return kNow; }, std::string(kToken),
                                                 std::make_shared<AllOn>());
  auto ticket = admit_connection(context->admission, asio::ip::make_address("127.0.0.1"));
  if (!ticket) __builtin_trap();
  auto queue = OutgoingQueue::create();
  auto source = std::make_shared<InputSource>(io, std::move(bytes), 1 + size_t{data[0]} * 37);
  auto task = serve_phone_session(std::move(ticket), std::move(source), queue->sender(), context);
  drain(io, queue);
  // Everything ready runs; a session still waiting on a timer (a refused hello's pause) is aborted.
  while (io.poll() > 0) io.restart();
  io.restart();
  asio::post(io, [task] { task->abort(); });
  while (io.poll() > 0) io.restart();
  hub->disconnect_all_phones("shutdown", "bye");
  return 0;
}
