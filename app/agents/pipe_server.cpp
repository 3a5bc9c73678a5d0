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
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sys/ioctl.h>

#include "app/agents/pending.h"
#include "app/agents/recap_store.h"
#include "app/agents/recap_tally.h"
#include "app/agents/session_hosts.h"
#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/island/emit.h"
#include "platform/hook_pipe.h"

namespace {

using Local = asio::local::stream_protocol;
constexpr size_t kReadArea = 4096;
constexpr size_t kMaxLine = 1'048'576;
constexpr size_t kMaxApprovalAgents = 64;
// Connections taken from the listener in one turn of the runtime.
constexpr int kAcceptBatch = 64;
// The hook writes its whole line as soon as it connects; a connection that has not within this
// time is closed unserved.
constexpr std::chrono::milliseconds kLineTime{3000};
// Connections still reading their line. Beyond this the oldest idle ones are closed (see
// keep_reading_in_bounds), so idle connections can neither use up the descriptors nor keep a real
// event out.
constexpr size_t kMaxReading = 128;
constexpr auto kIdleAge = std::chrono::seconds(1);
// How long an event whose line is in waits for the lines of connections accepted before it.
constexpr auto kOrderWait = std::chrono::milliseconds(500);

constexpr std::string_view kTooLong = "longer than 1048576 bytes";

std::atomic<int> g_ack_millis{800};
std::atomic<std::chrono::milliseconds::rep> g_line_millis{kLineTime.count()};
std::atomic<int> g_answer_millis_override{0};

class Connection;

// Hands events on in the order their connections were accepted: the agent runs its hooks one after
// another, so that is the order it sent them. Each accepted connection holds a ticket and reports
// it exactly once, with its event or without one. An event whose predecessors have not reported
// waits for them at most kOrderWait (each of them is closed after kLineTime anyway); after that
// the missing ones are passed over and handled when they come. Events are handled one at a time,
// by the thread whose report let them go (no hop to another thread on the common path).
class Sequencer : public std::enable_shared_from_this<Sequencer> {
 public:
  explicit Sequencer(asio::io_context& io) : timer_(io) {}

  // A ticket per accepted connection, in accept order (the listener accepts one at a time).
  uint64_t take_ticket() { return next_ticket_++; }

  // conn is null when the connection ended without an event to hand on.
  void report(uint64_t ticket, std::shared_ptr<Connection> conn);

 private:
  void drain(std::unique_lock<std::mutex>& lock);
  void on_wait_over();

  std::mutex mutex_;
  asio::steady_timer timer_;
  std::atomic<uint64_t> next_ticket_{0};
  uint64_t next_ = 0;  // the lowest ticket not yet handed on or passed over
  struct Waiting {
    std::shared_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  std::map<uint64_t, Waiting> waiting_;
  bool draining_ = false;
  bool timer_armed_ = false;
};

// One hook call: reads its line, hands the event on (through the sequencer), and for a permission
// request holds the connection until an answer, a refusal, the time limit or the client's departure.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // fd is the accepted socket (non-blocking, close-on-exec), already checked to be our user's. It
  // joins the runtime's reactor only when the connection has to wait: for the rest of its line, or
  // for the answer to a permission request. The usual event is read, handled and closed with a
  // few plain calls.
  Connection(asio::io_context::executor_type executor, int fd, uint32_t client_pid, uint64_t ticket,
             std::shared_ptr<Sequencer> sequencer, std::shared_ptr<std::atomic<size_t>> live)
      : socket_(executor),
        timer_(executor),
        line_timer_(executor),
        fd_(fd),
        client_pid_(client_pid),
        ticket_(ticket),
        sequencer_(std::move(sequencer)),
        live_(std::move(live)) {
    ++*live_;
  }
  ~Connection() {
    --*live_;
    if (!closed_ && !socket_.is_open()) ::close(fd_);
    if (!reported_) sequencer_->report(ticket_, nullptr);
  }

  // The hook writes its line as soon as it connects, so it is usually there already: taken at once,
  // on the accepting thread.
  void start() {
    boost::system::error_code ec;
    const size_t n = read_now(ec);
    if (ec == asio::error::would_block) return read_line();
    on_line_read(ec, n);
  }

  // Closes a connection that is still waiting for its line (idle, or pushed out by newer ones).
  void give_up_soon() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->line_done_) self->give_up();
    });
  }

  bool still_reading() const { return !line_done_flag_.load(std::memory_order_relaxed); }
  int fd() const { return fd_; }
  std::chrono::steady_clock::time_point accepted_at() const { return accepted_at_; }

  // Runs in accept order (see Sequencer), on whichever thread lets it go, while nothing else of
  // this connection runs: its read is over and its line timer stopped.
  void handle_event() {
    try {
      Json event = std::move(event_);
      const std::string name = std::move(name_);
      handle_hook_event(client_pid_, event, name);
      if (name == "PermissionRequest") return begin_wait(std::move(event));
    } catch (const std::exception& e) {
      app_log(std::string("hook connection failed: ") + e.what());
    }
    close_socket();  // nothing else of this connection runs until it is handed on
  }

 private:
  enum class Phase { Reading, Ack, Answer, Done };

  // Waits for more of the line; the connection has kLineTime from its first wait to send it all.
  void read_line() {
    if (!join_reactor()) return give_up();
    if (!line_timer_armed_) {
      line_timer_armed_ = true;
      line_timer_.expires_at(accepted_at_ + std::chrono::milliseconds(g_line_millis.load()));
      line_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && !self->line_done_) self->give_up();
      });
    }
    socket_.async_read_some(asio::buffer(area_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      self->on_line_read(ec, n);
    });
  }

  void on_line_read(boost::system::error_code ec, size_t n) {
    for (;;) {
      if (ec && ec != asio::error::eof) return end_reading(), close_socket();  // read error: the event is lost
      const size_t searched = buffer_.size();
      buffer_.append(area_.data(), n);
      const auto newline = buffer_.find('\n', searched);
      if (newline != std::string::npos) {
        buffer_.resize(newline);
        return line_read();
      }
      // The limit holds for the line, however its bytes arrive: without a newline within the first
      // kMaxLine + 1 bytes no acceptable line can follow.
      if (buffer_.size() > kMaxLine) return refuse(kTooLong);
      if (ec == asio::error::eof || n == 0) return line_read();
      // What the socket holds already is taken at once, not one trip through the runtime per area.
      n = read_now(ec);
      if (ec == asio::error::would_block) return read_line();
    }
  }

  // One non-blocking read of what the socket holds: would_block when nothing is there yet, eof when
  // the client has shut its side.
  size_t read_now(boost::system::error_code& ec) {
    for (;;) {
      const ssize_t n = ::recv(fd_, area_.data(), area_.size(), 0);
      if (n > 0) {
        ec.clear();
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? boost::system::error_code(asio::error::would_block)
                                                     : boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  // Hands the descriptor to the runtime's reactor, once, for the waits that follow.
  bool join_reactor() {
    if (socket_.is_open()) return true;
    if (closed_) return false;
    boost::system::error_code ec;
    socket_.assign(Local(), fd_, ec);
    if (ec) {
      app_log("hook connection failed: " + ec.message());
      return false;
    }
    return true;
  }

  void line_read() {
    end_reading();
    HookLine line = read_hook_line(buffer_);
    std::string().swap(buffer_);
    if (!line.event) return line.refusal.empty() ? close_socket() : refuse(line.refusal);
    event_ = std::move(*line.event);
    name_ = std::move(line.name);
    reported_ = true;
    sequencer_->report(ticket_, shared_from_this());
  }

  void refuse(std::string_view reason) {
    end_reading();
    std::string().swap(buffer_);
    app_log("hook line refused: " + std::string(reason));
    close_socket();
  }

  void give_up() {
    end_reading();
    close_socket();  // the pending read ends with an error and the connection goes
  }

  void end_reading() {
    line_done_ = true;
    line_done_flag_.store(true, std::memory_order_relaxed);
    if (line_timer_armed_) line_timer_.cancel();
  }

  void begin_wait(Json event) {
    if (!join_reactor()) return close_socket();  // the hook's own time limit lets the agent go on
    id_ = next_request_id();
    queue_ = std::make_shared<ReplyQueue>();
    // Everything on_reply reads is set before the request can be answered (pending().insert): a
    // reply may arrive before start_wait runs on the connection's thread.
    phase_ = Phase::Ack;
    queue_->set_notify([weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->socket_.get_executor(), [self] { self->on_reply(); });
    });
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
    pending().insert(id_, queue_);

    app_log("hook PermissionRequest id=" + id_ + " (waits " + std::to_string(wait_seconds_) + " s)");
    emit_island("hook", event);
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->start_wait(); });
  }

  void start_wait() {
    if (phase_ == Phase::Done) return;
    if (phase_ == Phase::Ack) arm_timer(std::chrono::milliseconds(g_ack_millis.load()));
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
    const bool unseen = phase_ == Phase::Ack;
    // An island that was too busy to acknowledge still gets the request's event and would show a
    // card that answers nobody: it is told the request is settled. (One that acknowledged keeps
    // its own time and ends the card itself, a typed answer copied.)
    if (unseen) tell_island_resolved();
    app_log("hook id=" + id_ + (unseen ? " island never acknowledged — terminal takes over"
                                       : " timed out — terminal takes over"));
    finish(std::nullopt);
  }

  void on_client_gone() {
    app_log("hook id=" + id_ + " relay gone — settled elsewhere");
    tell_island_resolved();
    finish(std::nullopt);
  }

  void tell_island_resolved() {
    Json resolved = Json::object();
    resolved["hook_event_name"] = "PermissionResolved";
    resolved["request_id"] = id_;
    resolved["session_id"] = session_;
    emit_island("hook", resolved);
  }

  void finish(std::optional<std::string> answer) {
    phase_ = Phase::Done;
    queue_->close_receiver();
    pending().remove(id_);
    // An ended request (answered, timed out, taken over) no longer needs its agent.
    forget_approval_agent(id_);
    timer_.cancel();
    if (!answer) return close_socket();
    answer_ = std::move(*answer) + "\n";
    // The whole line reaches the socket before it closes; the client reads it even after the close.
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](boost::system::error_code, size_t) { self->close_socket(); });
  }

  void close_socket() {
    if (socket_.is_open()) {
      boost::system::error_code ignored;
      socket_.shutdown(Local::socket::shutdown_both, ignored);
      socket_.close(ignored);
    } else if (!closed_) {
      // The shutdown ends the client's read even if a child started meanwhile holds a copy.
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
    closed_ = true;
  }

  Local::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer line_timer_;
  const int fd_;  // also for the listener's look at idle connections
  bool closed_ = false;
  const std::chrono::steady_clock::time_point accepted_at_ = std::chrono::steady_clock::now();
  uint32_t client_pid_;
  uint64_t ticket_;
  std::shared_ptr<Sequencer> sequencer_;
  std::shared_ptr<std::atomic<size_t>> live_;
  std::array<char, kReadArea> area_{};
  std::array<char, 256> discard_{};
  std::string buffer_;
  bool line_done_ = false;  // on the connection's thread
  bool line_timer_armed_ = false;  // on the connection's thread
  std::atomic<bool> line_done_flag_{false};  // the same, for the listener's look at idle connections
  bool reported_ = false;
  Json event_;
  std::string name_;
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
      : io_(io),
        acceptor_(io),
        retry_(io),
        path_(std::move(path)),
        live_(std::make_shared<std::atomic<size_t>>(0)),
        sequencer_(std::make_shared<Sequencer>(io)) {}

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
    acceptor_.non_blocking(true, ec);  // take_connections drains it until it has none
    if (ec) return std::unexpected(ec.message());
    return {};
  }

  // Waits until the listener has connections, then takes them (see take_connections).
  void accept() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    acceptor_.async_wait(Local::acceptor::wait_read, [self = shared_self()](boost::system::error_code ec) {
      if (self->stopped_) return;
      if (ec) return self->accept_later(std::chrono::milliseconds(200));
      self->take_connections();
    });
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    if (stopped_.exchange(true)) return;
    // The name goes first: once the listener is closed, the next instance may bind the same path,
    // and an unlink after that would take its socket.
    if (bound_) ::unlink(path_.c_str());
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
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

  // Takes the waiting connections one after another, each read and, when its line is there, handled
  // before the next is taken: all on this thread, no hop through the runtime per connection. The
  // listener is drained until it has none left, since the reactor reports only new arrivals; after
  // a batch the rest is taken in a later turn, so the timers of the connections that wait get theirs.
  void take_connections() {
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
      int fd = -1;
      int error = 0;
      {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        error = errno;
      }
      if (fd < 0) {
        if (error == EAGAIN || error == EWOULDBLOCK) return accept();
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          // Out of descriptors: idle readers must not keep real events out, so some of them go first.
          const size_t reading = count_readers();
          keep_reading_in_bounds(reading > 16 ? reading - 16 : 0, std::chrono::steady_clock::duration::zero());
          return accept_later(std::chrono::milliseconds(10));
        }
        return accept_later(std::chrono::milliseconds(200));
      }
      if (auto conn = serve(fd)) conn->start();
    }
    asio::post(io_, [self = shared_self()] { self->take_connections(); });
  }

  // Tries the same listener again after a pause.
  void accept_later(std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    retry_.expires_after(pause);
    retry_.async_wait([self = shared_self()](boost::system::error_code ec) {
      if (!ec) self->take_connections();
    });
  }

  // The connection, its ticket taken in accept order, or null for a client that is not ours.
  std::shared_ptr<Connection> serve(int fd) {
    auto peer = platform::peer_credentials(fd);
    if (!peer || !platform::is_own_user(*peer)) {
      ::close(fd);
      return nullptr;
    }
    auto conn = std::make_shared<Connection>(io_.get_executor(), fd, static_cast<uint32_t>(peer->pid),
                                             sequencer_->take_ticket(), sequencer_, live_);
    readers_.push_back(conn);
    keep_reading_in_bounds(kMaxReading, kIdleAge);
    return conn;
  }

  // Connections still reading, after dropping the rest from readers_.
  size_t count_readers() {
    size_t reading = 0;
    std::erase_if(readers_, [&](const std::weak_ptr<Connection>& weak) {
      auto conn = weak.lock();
      if (!conn || !conn->still_reading()) return true;
      ++reading;
      return false;
    });
    return reading;
  }

  // Runs in the accept handler (one at a time). Once more than kMaxReading connections are still
  // waiting for their lines, closes the oldest idle ones: no bytes waiting in the socket (one with
  // bytes is about to be read) and connected for at least kIdleAge (a hook busy starting writes
  // within that). Out of descriptors, any idle reader may go.
  void keep_reading_in_bounds(size_t allowed, std::chrono::steady_clock::duration min_age) {
    size_t reading = count_readers();
    const auto now = std::chrono::steady_clock::now();
    for (auto it = readers_.begin(); reading > allowed && it != readers_.end();) {
      auto conn = it->lock();
      int waiting = 0;
      if (conn && now - conn->accepted_at() >= min_age && ::ioctl(conn->fd(), FIONREAD, &waiting) == 0 &&
          waiting == 0) {
        conn->give_up_soon();
        it = readers_.erase(it);
        --reading;
      } else {
        ++it;
      }
    }
  }

  asio::io_context& io_;
  std::mutex mutex_;
  Local::acceptor acceptor_;
  asio::steady_timer retry_;
  std::string path_;
  std::shared_ptr<std::atomic<size_t>> live_;
  std::shared_ptr<Sequencer> sequencer_;
  std::deque<std::weak_ptr<Connection>> readers_;  // in accept order; only the accept handler uses it
  std::atomic<bool> stopped_{false};
  bool bound_ = false;
};

void Sequencer::report(uint64_t ticket, std::shared_ptr<Connection> conn) {
  std::unique_lock lock(mutex_);
  if (ticket < next_) {  // its turn was passed over: handled as it comes
    lock.unlock();
    if (conn) conn->handle_event();
    return;
  }
  waiting_.emplace(ticket, Waiting{std::move(conn), std::chrono::steady_clock::now()});
  drain(lock);
}

void Sequencer::drain(std::unique_lock<std::mutex>& lock) {
  if (draining_) return;  // the thread draining now takes this one too
  draining_ = true;
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_; it = waiting_.begin()) {
    std::shared_ptr<Connection> conn = std::move(it->second.conn);
    waiting_.erase(it);
    ++next_;
    if (!conn) continue;
    lock.unlock();
    conn->handle_event();
    conn.reset();  // its end (and any report that brings) outside the lock
    lock.lock();
  }
  draining_ = false;
  if (waiting_.empty() || timer_armed_) return;
  // Wait for the missing predecessors of the oldest waiting event, but not for ever.
  auto oldest = waiting_.begin()->second.since;
  for (const auto& [ticket, w] : waiting_) oldest = std::min(oldest, w.since);
  timer_armed_ = true;
  timer_.expires_at(oldest + kOrderWait);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->on_wait_over(); });
}

void Sequencer::on_wait_over() {
  std::unique_lock lock(mutex_);
  timer_armed_ = false;
  if (waiting_.empty()) return;
  // Pass over the missing tickets below the lowest waiting event; drain waits again for any
  // further gap, for the time its events have left.
  if (!draining_) next_ = std::max(next_, waiting_.begin()->first);
  drain(lock);
}

}  // namespace

HookLine read_hook_line(std::string_view line) {
  HookLine out;
  if (line.size() > kMaxLine) {
    out.refusal = kTooLong;
    return out;
  }
  auto event = read_json(line);
  if (!event) {
    if (event.error() == kJsonTooDeep) out.refusal = event.error();
    return out;
  }
  if (!event->is_object()) return out;
  if (auto it = event->find("hook_event_name"); it != event->end() && it->is_string()) out.name = it->get<std::string>();
  out.event = std::move(*event);
  return out;
}

void handle_hook_event(uint32_t client_pid, const Json& event, const std::string& name) {
  track_session_window(client_pid, event, name);
  tally_hook_event(event, name);
  if (name == "UserPromptSubmit" || name == "SessionStart") emit_island("recap-check", nullptr);
  if (name == "PermissionRequest") return;
  if (name != "StatusLine") app_log("hook " + name);
  emit_island("hook", event);
}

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

void set_line_time(std::chrono::milliseconds time) { g_line_millis = time.count(); }

void set_permission_timing(PermissionTiming timing) {
  g_ack_millis = timing.ack_millis;
  g_answer_millis_override = timing.answer_millis_override;
}
