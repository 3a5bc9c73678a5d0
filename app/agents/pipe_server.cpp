#include "app/agents/pipe_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/agents/pending.h"
#include "app/agents/recap_store.h"
#include "app/agents/recap_tally.h"
#include "app/agents/session_hosts.h"
#include "app/foundation/log.h"
#include "app/island/emit.h"
#include "platform/hook_pipe.h"

namespace {

using Local = asio::local::stream_protocol;
constexpr size_t kReadArea = 4096;
constexpr size_t kMaxLine = 1'048'576;
constexpr size_t kMaxApprovalAgents = 64;

std::atomic<int> g_ack_millis{800};
std::atomic<int> g_answer_millis_override{0};

// One hook call: reads its line, hands the event on, and for a permission request holds the
// connection until an answer, a refusal, the time limit or the client's departure.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Local::socket socket, uint32_t client_pid, std::shared_ptr<std::atomic<size_t>> live)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), client_pid_(client_pid), live_(std::move(live)) {
    ++*live_;
  }
  ~Connection() { --*live_; }

  void start() { read_line(); }

 private:
  enum class Phase { Reading, Ack, Answer, Done };

  void read_line() {
    socket_.async_read_some(asio::buffer(area_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      self->on_line_read(ec, n);
    });
  }

  void on_line_read(boost::system::error_code ec, size_t n) {
    if (ec && ec != asio::error::eof) return close_socket();  // read error: the event is lost
    const size_t searched = buffer_.size();
    buffer_.append(area_.data(), n);
    const auto newline = buffer_.find('\n', searched);
    if (newline != std::string::npos) {
      buffer_.resize(newline);
      return process();
    }
    if (ec == asio::error::eof || n == 0 || buffer_.size() > kMaxLine) return process();
    read_line();
  }

  void process() {
    try {
      Json event = Json::parse(buffer_, nullptr, false);
      std::string().swap(buffer_);
      if (event.is_discarded() || !event.is_object()) return close_socket();
      std::string name;
      if (auto it = event.find("hook_event_name"); it != event.end() && it->is_string()) name = it->get<std::string>();

      track_session_window(client_pid_, event, name);
      tally_hook_event(event, name);
      if (name == "UserPromptSubmit" || name == "SessionStart") emit_island("recap-check", nullptr);
      if (name == "PermissionRequest") return begin_wait(std::move(event));
      if (name != "StatusLine") app_log("hook " + name);
      emit_island("hook", event);
    } catch (const std::exception& e) {
      app_log(std::string("hook connection failed: ") + e.what());
    }
    close_socket();
  }

  void begin_wait(Json event) {
    id_ = next_request_id();
    queue_ = std::make_shared<ReplyQueue>();
    queue_->set_notify([weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->socket_.get_executor(), [self] { self->on_reply(); });
    });
    pending().insert(id_, queue_);
    const std::string agent = agent_id_of_event(event);
    with_recap_store([&](recap::Store& store) {
      if (store.approval_agents.size() >= kMaxApprovalAgents) store.approval_agents.clear();
      store.approval_agents[id_] = agent;
    });
    event.erase("request_id");
    event["request_id"] = id_;
    auto sid = event.find("session_id");
    session_ = sid != event.end() ? *sid : Json(nullptr);
    wait_seconds_ = permission_wait_seconds(event);

    app_log("hook PermissionRequest id=" + id_ + " (waits " + std::to_string(wait_seconds_) + " s)");
    emit_island("hook", event);

    phase_ = Phase::Ack;
    arm_timer(std::chrono::milliseconds(g_ack_millis.load()));
    discard_reads();
    on_reply();
  }

  void arm_timer(std::chrono::milliseconds after) {
    const uint64_t generation = ++timer_generation_;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
      if (ec || generation != self->timer_generation_ || self->phase_ == Phase::Done) return;
      self->on_timeout();
    });
  }

  // The client sends nothing more; a read that ends means it has gone.
  void discard_reads() {
    socket_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (self->phase_ == Phase::Done) return;
      if (ec) return self->on_client_gone();
      self->discard_reads();
    });
  }

  void on_reply() {
    while (phase_ != Phase::Done) {
      std::optional<ApprovalReply> reply = queue_->pop();
      if (!reply) {
        if (queue_->closed()) on_queue_closed();
        return;
      }
      if (std::holds_alternative<ApprovalAck>(*reply)) {
        // A second acknowledgement changes nothing: the card is on screen and the user may still answer.
        if (phase_ == Phase::Ack) {
          phase_ = Phase::Answer;
          const int override_ms = g_answer_millis_override.load();
          arm_timer(override_ms > 0 ? std::chrono::milliseconds(override_ms)
                                    : std::chrono::milliseconds(uint64_t{wait_seconds_} * 1000));
        }
      } else if (auto* answer = std::get_if<ApprovalAnswer>(&*reply)) {
        const std::string shown = answer->text.starts_with("{") ? "a question" : answer->text;
        app_log("hook id=" + id_ + " answered " + shown);
        finish(answer->text);
      } else {
        app_log("hook id=" + id_ + (phase_ == Phase::Ack ? " not shown — terminal takes over"
                                                          : " released without a decision"));
        finish(std::nullopt);
      }
    }
  }

  void on_queue_closed() {
    if (phase_ == Phase::Answer) app_log("hook id=" + id_ + " timed out — terminal takes over");
    finish(std::nullopt);
  }

  void on_timeout() {
    app_log("hook id=" + id_ + (phase_ == Phase::Ack ? " island never acknowledged — terminal takes over"
                                                      : " timed out — terminal takes over"));
    finish(std::nullopt);
  }

  void on_client_gone() {
    app_log("hook id=" + id_ + " relay gone — settled elsewhere");
    forget_approval_agent(id_);
    Json resolved = Json::object();
    resolved["hook_event_name"] = "PermissionResolved";
    resolved["request_id"] = id_;
    resolved["session_id"] = session_;
    emit_island("hook", resolved);
    finish(std::nullopt);
  }

  void finish(std::optional<std::string> answer) {
    phase_ = Phase::Done;
    queue_->close_receiver();
    pending().remove(id_);
    timer_.cancel();
    if (!answer) return close_socket();
    answer_ = std::move(*answer) + "\n";
    // The whole line reaches the socket before it closes; the client reads it even after the close.
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](boost::system::error_code, size_t) { self->close_socket(); });
  }

  void close_socket() {
    boost::system::error_code ignored;
    socket_.shutdown(Local::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Local::socket socket_;
  asio::steady_timer timer_;
  uint32_t client_pid_;
  std::shared_ptr<std::atomic<size_t>> live_;
  std::array<char, kReadArea> area_{};
  std::array<char, 256> discard_{};
  std::string buffer_;
  Phase phase_ = Phase::Reading;
  std::string id_;
  std::shared_ptr<ReplyQueue> queue_;
  Json session_;
  uint32_t wait_seconds_ = 108;
  uint64_t timer_generation_ = 0;
  std::string answer_;
};

class Server final : public HookPipeServer {
 public:
  Server(asio::io_context& io, std::string path)
      : io_(io), acceptor_(io), retry_(io), path_(std::move(path)), live_(std::make_shared<std::atomic<size_t>>(0)) {}

  std::expected<void, std::string> open() {
    if (auto dir = platform::ensure_hook_pipe_dir(); !dir) return std::unexpected(dir.error());
    if (path_.size() >= sizeof(sockaddr_un{}.sun_path)) return std::unexpected("socket path too long: " + path_);
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return std::unexpected(path_ + " exists and is not a socket");
      if (someone_serves()) return std::unexpected("another process already serves " + path_);
      ::unlink(path_.c_str());  // left over from a run that ended without cleaning up
    }
    boost::system::error_code ec;
    acceptor_.open(Local(), ec);
    if (ec) return std::unexpected(ec.message());
    ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    // Linux takes the socket file's mode from the socket inode at bind time: no moment at 0666.
    ::fchmod(acceptor_.native_handle(), 0600);
    acceptor_.bind(Local::endpoint(path_), ec);
    if (ec) return std::unexpected(ec.message());
    bound_ = true;
    if (::chmod(path_.c_str(), 0600) != 0) return std::unexpected(std::string("chmod: ") + std::strerror(errno));
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }

  void accept() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_self()](boost::system::error_code ec, Local::socket socket) {
      if (self->stopped_) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly on the same listener.
        std::lock_guard lock(self->mutex_);
        self->retry_.expires_after(std::chrono::milliseconds(200));
        self->retry_.async_wait([self](boost::system::error_code wait_ec) {
          if (!wait_ec) self->accept();
        });
        return;
      }
      self->serve(std::move(socket));
      self->accept();
    });
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    if (stopped_.exchange(true)) return;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    if (bound_) ::unlink(path_.c_str());
  }

  const std::string& path() const override { return path_; }
  size_t live_connections() const override { return live_->load(); }

  ~Server() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  std::shared_ptr<Server> shared_self() { return std::static_pointer_cast<Server>(shared_from_this()); }

  bool someone_serves() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
  }

  void serve(Local::socket socket) {
    // Programs we start (xdg-open, the bridge) must not hold connections open behind our back.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    auto peer = platform::peer_credentials(socket.native_handle());
    if (!peer || !platform::is_own_user(*peer)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    std::make_shared<Connection>(std::move(socket), static_cast<uint32_t>(peer->pid), live_)->start();
  }

  asio::io_context& io_;
  std::mutex mutex_;
  Local::acceptor acceptor_;
  asio::steady_timer retry_;
  std::string path_;
  std::shared_ptr<std::atomic<size_t>> live_;
  std::atomic<bool> stopped_{false};
  bool bound_ = false;
};

}  // namespace

std::shared_ptr<HookPipeServer> serve_hook_pipe(asio::io_context& io, std::string path) {
  if (path.empty()) path = platform::hook_pipe_path();
  auto server = std::make_shared<Server>(io, path);
  if (auto opened = server->open(); !opened) {
    app_log("cannot open the relay pipe: " + opened.error());
    return nullptr;
  }
  server->accept();
  return server;
}

void set_permission_timing(PermissionTiming timing) {
  g_ack_millis = timing.ack_millis;
  g_answer_millis_override = timing.answer_millis_override;
}
