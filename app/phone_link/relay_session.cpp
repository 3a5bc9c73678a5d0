/*
 * Keeps this computer reachable from a phone through a websocket relay: it connects, answers the
 * phone's handshake, opens the phone's frames into an in-process stream served by a session task,
 * and seals that task's output lines into frames going back. One loop object on a strand owns the
 * state, so its fields need no lock. Received messages, output lines and keep-alive ticks become
 * queued events, handled one at a time. When an attempt or a connection ends, the loop waits and
 * tries again until it is aborted. Numbers for attempts, connections and sessions let late
 * callbacks see that they are stale.
 */
#include "app/phone_link/relay_session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <deque>
#include <optional>
#include <random>

#include "app/phone_link/admission.h"
#include "app/phone_link/duplex_stream.h"
#include "app/phone_link/relayed_session.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace std::chrono_literals;

std::string_view relay_state_name(RelayState state) {
  switch (state) {
    case RelayState::off: return "off";
    case RelayState::connecting: return "connecting";
    case RelayState::waiting: return "waiting";
    case RelayState::linked: return "linked";
    case RelayState::access_refused: return "accessRefused";
    case RelayState::unreachable: return "unreachable";
    case RelayState::room_taken: return "roomTaken";
    case RelayState::too_many: return "tooMany";
  }
  return "off";
}

// Either pointer may be null. The abort is only posted to the loop's strand, so the loop can still
// be running for a moment after this returns.
void stop_relay_client(const RelayClient& client) {
  if (client.task) client.task->abort();
  if (client.state) client.state->stop();
}

namespace {

// Must be owned by a shared_ptr, because start() calls shared_from_this(). The pending wait holds
// a reference too, so dropping the last outside pointer does not stop the timer; only cancel()
// does.
class SteadyTimer : public RelayTimer, public std::enable_shared_from_this<SteadyTimer> {
 public:
  explicit SteadyTimer(asio::any_io_executor executor) : timer_(std::move(executor)) {}
  void start(std::chrono::milliseconds delay, std::function<void()> fire) {
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this(), fire = std::move(fire)](const error_code& ec) {
      // A completion already queued when cancel() ran still finds the flag.
      if (ec || self->cancelled_) return;
      fire();
    });
  }
  void cancel() override {
    cancelled_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  // Never set back, so a cancelled timer cannot be used again. It is a plain bool: cancel() and
  // the completion have to run on the same strand.
  bool cancelled_ = false;
};

class SteadyClock : public RelayClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<RelayTimer> start(asio::any_io_executor executor, std::chrono::milliseconds delay,
                                    std::function<void()> fire) override {
    auto timer = std::make_shared<SteadyTimer>(std::move(executor));
    timer->start(delay, std::move(fire));
    return timer;
  }
};

// How a connection ended, and so what the loop does next.
enum class Ending : uint8_t { normal, room_taken, access_refused };

// The text is compared before the code, because a close can carry both: "access key changed" with
// the policy_error code gives access_refused, while another text with that code gives room_taken.
// Everything else is normal and leads to the back-off.
Ending ending_of_close(const websocket::close_reason& reason) {
  const std::string_view text(reason.reason.data(), reason.reason.size());
  if (text == "replaced" || text == "join proof") return Ending::room_taken;
  if (text == "access key changed") return Ending::access_refused;
  if (reason.code == websocket::close_code::policy_error) return Ending::room_taken;
  return Ending::normal;
}

// The phone the connection carries.
struct RelaySession {
  uint64_t id = 0;
  RelayKeys keys;
  std::unique_ptr<DuplexEnd> stream;  // the computer's end
  std::shared_ptr<AbortableTask> task;
  std::string output;  // read from the session, not yet a whole line
  // Shared with the pending read, so the buffer outlives the session when the session is ended in
  // the middle of a read.
  std::shared_ptr<std::string> chunk = std::make_shared<std::string>(8192, '\0');
  // Set when the stream reports an error or its end. A last line may still be on its way out then,
  // so the session is ended only after that send.
  bool output_ended = false;
  // Becomes true with the first frame that opens, not with the handshake.
  bool linked = false;

  // The text still waiting in output is plain, so it is wiped here; the keys wipe themselves in
  // RelayKey's destructor.
  ~RelaySession() {
    if (task) task->abort();
    if (!output.empty()) OPENSSL_cleanse(output.data(), output.size());
  }
};

// One thing that happened; handled one at a time.
struct Event {
  // A message uses every field except session; an output event uses session, bytes and ec; a tick
  // needs only the connection number.
  enum class Kind { message, output, tick } kind = Kind::tick;
  uint64_t connection = 0;
  // Compared again when the event is handled, since the session can be replaced while the event
  // waits in the queue.
  uint64_t session = 0;
  error_code ec;
  std::string bytes;
  bool text = false;
  websocket::close_reason close;
  bool closed = false;  // the relay sent a close frame
};

// Pending callbacks hold references to the loop, so it keeps running after its owner lets go of
// it; abort() is what ends it.
class RelayLoop : public AbortableTask, public std::enable_shared_from_this<RelayLoop> {
 public:
  RelayLoop(asio::any_io_executor executor, RelayAddress address, std::shared_ptr<ServerContext> context,
            std::shared_ptr<const RelaySecrets> secrets, std::shared_ptr<RelayStateCell> state,
            std::shared_ptr<RelayClock> clock, RelayTiming timing, std::span<const std::string_view> roots)
      : strand_(asio::make_strand(std::move(executor))),
        address_(std::move(address)),
        context_(std::move(context)),
        secrets_(std::move(secrets)),
        state_(std::move(state)),
        clock_(std::move(clock)),
        timing_(timing),
        roots_(roots.begin(), roots.end()),
        backoff_(timing.first_backoff),
        random_(std::random_device{}()) {}

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object.
  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->attempt(); });
  }

  // May be called from another thread, since the work is posted to the strand; a second call does
  // nothing. The flag is set first, so callbacks that still arrive return early and start nothing
  // new.
  void abort() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->aborted_) return;
      self->aborted_ = true;
      if (self->attempt_task_) self->attempt_task_->abort();
      self->attempt_task_.reset();
      self->cancel(self->limit_timer_);
      self->cancel(self->wait_timer_);
      self->drop_connection();
    });
  }

 private:
  void cancel(std::shared_ptr<RelayTimer>& timer) {
    if (timer) timer->cancel();
    timer.reset();
  }
  void set_state(RelayState state) {
    if (!aborted_) state_->set(state);
  }
  RelayClock::time_point now() const { return clock_->now(); }

  // ---- connection attempts

  void attempt() {
    if (aborted_) return;
    set_state(RelayState::connecting);
    // Taken before connecting, so the time measured in connection_ended() includes the connection
    // setup.
    attempt_start_ = now();
    const uint64_t attempt = ++attempt_id_;
    auto self = shared_from_this();
    // The callback has to come after this call has returned: connected() ignores a result while
    // attempt_task_ is still null.
    attempt_task_ = connect_relay_socket(
        strand_, address_, secrets_,
        [self, attempt](std::expected<RelaySocket, RelayConnectFailure> result) {
          asio::dispatch(self->strand_, [self, attempt, result = std::move(result)]() mutable {
            self->connected(attempt, std::move(result));
          });
        },
        roots_);
    // Giving up clears attempt_task_, which makes connected() drop a result that arrives late. The
    // same null check stops this timer from acting on an attempt that has already delivered.
    limit_timer_ = clock_->start(strand_, timing_.attempt_limit, [self, attempt] {
      if (self->aborted_ || attempt != self->attempt_id_ || !self->attempt_task_) return;
      self->attempt_task_->abort();
      self->attempt_task_.reset();
      self->set_state(RelayState::unreachable);
      self->wait(self->backoff_);
    });
  }

  // Refused and throttled attempts wait the fixed refusal_wait, because an early retry would meet
  // the same answer; other failures follow the growing back-off.
  void connected(uint64_t attempt, std::expected<RelaySocket, RelayConnectFailure> result) {
    if (aborted_ || attempt != attempt_id_ || !attempt_task_) return;
    attempt_task_.reset();
    cancel(limit_timer_);
    if (!result) {
      switch (result.error()) {
        case RelayConnectFailure::refused:
          set_state(RelayState::access_refused);
          return wait(timing_.refusal_wait);
        case RelayConnectFailure::throttled:
          set_state(RelayState::too_many);
          return wait(timing_.refusal_wait);
        case RelayConnectFailure::failed:
          set_state(RelayState::unreachable);
          return wait(backoff_);
      }
    }
    set_state(RelayState::waiting);
    open_connection(std::move(*result));
  }

  // The delay is passed by value and the back-off doubles when the wait is over, so the doubling
  // counts for the next wait. With a first back-off of 2 s and a maximum of 10 s, failures in a
  // row would wait 2, 4, 8, 10 and 10 s. A refusal wait doubles it as well.
  void wait(std::chrono::milliseconds delay) {
    if (aborted_) return;
    wait_timer_ = clock_->start(strand_, delay, [self = shared_from_this()] {
      self->wait_timer_.reset();
      self->backoff_ = std::min(self->backoff_ * 2, self->timing_.max_backoff);
      self->attempt();
    });
  }

  // A handler that ends here must not call handled(): drop_connection() has already emptied the
  // queue and cleared busy_.
  void connection_ended(Ending ending) {
    drop_connection();
    switch (ending) {
      case Ending::normal:
        // Only a connection that lasted resets the back-off. Without this condition, a relay that
        // accepts and drops at once would be called again at the shortest interval forever.
        if (now() - attempt_start_ > timing_.steady_connection) backoff_ = timing_.first_backoff;
        set_state(RelayState::unreachable);
        return wait(backoff_);
      case Ending::room_taken:
        set_state(RelayState::room_taken);
        return wait(timing_.refusal_wait);
      case Ending::access_refused:
        set_state(RelayState::access_refused);
        return wait(timing_.refusal_wait);
    }
  }

  // ---- one connection

  void open_connection(RelaySocket socket) {
    socket_ = std::make_shared<RelaySocket>(std::move(socket));
    buffer_ = std::make_shared<beast::flat_buffer>();
    // The new number and the cleared fields have to be in place before the tick and the read are
    // armed, since both capture the number. Failures and a handshake block do not carry over from
    // the previous connection.
    ++connection_;
    last_received_ = now();
    failures_ = 0;
    block_until_.reset();
    pending_.clear();
    busy_ = false;
    arm_tick();
    arm_read();
  }

  // Drops the keep-alive, the session and the websocket, without a close message.
  void drop_connection() {
    // Raised first, so the completions of everything cancelled below find another number and
    // return.
    ++connection_;
    cancel(tick_timer_);
    cancel(send_timer_);
    end_session();
    pending_.clear();
    // The completion that would have called handled() is now stale and returns early, so the flag
    // has to be cleared here or the next connection would never handle an event.
    busy_ = false;
    if (socket_) socket_->abort();
    // Operations still pending hold the socket and the buffer until they complete.
    socket_.reset();
    buffer_.reset();
  }

  void arm_tick() {
    const uint64_t connection = connection_;
    tick_timer_ = clock_->start(strand_, timing_.keep_alive, [self = shared_from_this(), connection] {
      if (self->aborted_ || connection != self->connection_) return;
      // Armed again before the tick is handled. The other way round, a tick that ends the
      // connection would be followed by a new timer carrying the new connection number, with no
      // socket behind it.
      self->arm_tick();
      self->arrived(Event{.kind = Event::Kind::tick, .connection = connection});
    });
  }

  // One read is pending at a time. A successful one is followed by the next only when message()
  // handles it, so at most one message waits in the queue and a fast sender is held back.
  void arm_read() {
    if (!socket_) return;
    const uint64_t connection = connection_;
    auto socket = socket_;
    auto buffer = buffer_;
    socket->read(*buffer, [self = shared_from_this(), socket, buffer, connection](error_code ec, std::size_t) {
      Event event{.kind = Event::Kind::message, .connection = connection, .ec = ec};
      if (!ec) {
        event.bytes = beast::buffers_to_string(buffer->data());
        event.text = socket->visit([](auto& ws) { return ws.got_text(); });
      } else if (ec == websocket::error::closed) {
        event.closed = true;
        event.close = socket->visit([](auto& ws) { return ws.reason(); });
      }
      // The bytes were copied into the event, so the shared buffer is emptied; otherwise the next
      // message would be appended to this one.
      buffer->consume(buffer->size());
      self->arrived(std::move(event));
    });
  }

  // Produces at most one output event, then stops until that line was sent and this is called
  // again. That keeps the lines in order although events are picked at random, and leaves the
  // task's further output in the stream while the relay is slow.
  void arm_output() {
    if (!session_ || session_->output_ended) return;
    if (auto line = take_line(false)) {
      // The connection number is read only when the post runs, so the session id is what exposes a
      // line of an ended session.
      return asio::post(strand_, [self = shared_from_this(), id = session_->id, line = std::move(*line)]() mutable {
        self->arrived(Event{.kind = Event::Kind::output, .connection = self->connection_, .session = id,
                            .bytes = std::move(line)});
      });
    }
    auto chunk = session_->chunk;
    session_->stream->async_read_some(
        asio::buffer(*chunk),
        [self = shared_from_this(), id = session_->id, connection = connection_, chunk](const error_code& ec, std::size_t n) {
          if (self->aborted_ || !self->session_ || self->session_->id != id) return;
          self->session_->output.append(chunk->data(), n);
          OPENSSL_cleanse(chunk->data(), n);
          if (ec) {
            self->session_->output_ended = true;
            // What is left without a line feed is a last line, then the end.
            Event event{.kind = Event::Kind::output, .connection = connection, .session = id, .ec = ec};
            // With a rest, the event carries it without the error, and output() ends the session
            // once it was sent. With no rest, the error stays in the event and ends the session
            // directly.
            if (auto line = self->take_line(true)) event.bytes = std::move(*line), event.ec = {};
            return self->arrived(std::move(event));
          }
          self->arm_output();
        });
  }

  // The next whole line of the session's output, without its line end; at the end, what is left.
  std::optional<std::string> take_line(bool at_end) {
    auto& out = session_->output;
    const auto lf = out.find('\n');
    if (lf == std::string::npos) {
      if (!at_end || out.empty()) {
        // A line past the frame limit can never be sent: it ends the session like a refused seal.
        if (out.size() > kRelayMaxPayload + 1) return std::string(kRelayMaxPayload + 1, ' ');
        return std::nullopt;
      }
      std::string line = std::move(out);
      out.clear();
      return line;
    }
    std::string line = out.substr(0, lf);
    OPENSSL_cleanse(out.data(), lf + 1);
    out.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // ---- the events, one at a time, in a random order when several are ready

  void arrived(Event event) {
    if (aborted_ || event.connection != connection_) return;
    pending_.push_back(std::move(event));
    next_event();
  }

  void next_event() {
    while (!busy_ && !pending_.empty() && !aborted_) {
      // With a tick, a message and a line waiting, each has a chance of one in three, so a busy
      // direction cannot hold the others back for good.
      std::uniform_int_distribution<std::size_t> pick(0, pending_.size() - 1);
      const auto at = pending_.begin() + static_cast<std::ptrdiff_t>(pick(random_));
      Event event = std::move(*at);
      pending_.erase(at);
      // Set before the call, because a handler may finish at once and clear it; set afterwards, it
      // would stay true and stop the loop.
      busy_ = true;
      handle(std::move(event));
    }
  }

  // The event was handled completely; the next one may go.
  void handled() {
    busy_ = false;
    next_event();
  }

  // Each path through a handler has to end in one handled(), at once or from a completion, or in
  // connection_ended(). With neither, busy_ stays true and no further event is handled on this
  // connection.
  void handle(Event event) {
    switch (event.kind) {
      case Event::Kind::tick: return keep_alive();
      case Event::Kind::message: return message(std::move(event));
      case Event::Kind::output: return output(std::move(event));
    }
  }

  // A send that is still waiting when the limit passes ends the connection: its socket is closed
  // at once (a close message could not go out either), and the back-off follows.
  void limit_send() {
    // One timer is enough because sends never overlap: a handler that sends keeps busy_ set until
    // sent() runs.
    send_timer_ = clock_->start(strand_, timing_.send_limit, [self = shared_from_this(), connection = connection_] {
      if (self->aborted_ || connection != self->connection_) return;
      self->send_timer_.reset();
      self->connection_ended(Ending::normal);
    });
  }

  void keep_alive() {
    // Silence is noticed only on a tick: with ticks every 20 s and a limit of 50 s, a silent
    // connection would end at about 60 s.
    if (now() - last_received_ > timing_.silence_limit) return connection_ended(Ending::normal);
    auto socket = socket_;
    // The write refers to these bytes without copying them, so the completion holds the string,
    // and the socket, until it is done.
    auto text = std::make_shared<std::string>("ping");
    limit_send();
    socket->visit([&](auto& ws) {
      // The message type stays set on the websocket for later writes, so each sender has to choose
      // its own.
      ws.text(true);
      ws.async_write(asio::buffer(*text), [self = shared_from_this(), socket, text, connection = connection_](
                                               error_code ec, std::size_t) {
        asio::dispatch(self->strand_, [self, ec, connection] { self->sent(ec, connection); });
      });
    });
  }

  // A send finished: its error ends the connection.
  void sent(error_code ec, uint64_t connection, std::function<void()> then = {}) {
    if (aborted_ || connection != connection_) return;
    cancel(send_timer_);
    if (ec) return connection_ended(Ending::normal);
    if (then) then();
    handled();
  }

  void send_binary(std::string bytes, std::function<void()> then = {}) {
    auto socket = socket_;
    auto data = std::make_shared<std::string>(std::move(bytes));
    limit_send();
    socket->write_binary(*data, [self = shared_from_this(), socket, data, connection = connection_,
                                 then = std::move(then)](error_code ec, std::size_t) mutable {
      asio::dispatch(self->strand_, [self, ec, connection, then = std::move(then)]() mutable {
        self->sent(ec, connection, std::move(then));
      });
    });
  }

  void message(Event event) {
    if (event.ec) return connection_ended(event.closed ? ending_of_close(event.close) : Ending::normal);
    last_received_ = now();
    // Armed before the message is handled: the websocket answers pings and notices a close only
    // while a read is pending. A message that arrives meanwhile waits in the queue and cannot
    // overtake this one.
    arm_read();
    const std::string& bytes = event.bytes;
    if (event.text) {
      // Text comes outside the sealed frames, and only the offline marker has an effect. Any other
      // text just renews last_received_.
      if (session_ && bytes.find(kRelayOfflineMarker) != std::string::npos) {
        end_session();
        set_state(RelayState::waiting);
      }
      return handled();
    }
    // The second byte is the message type, and 1 is a handshake init. Anything else, even a
    // message of fewer than two bytes, is treated as a frame.
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[1]) == 1) return init(bytes);
    frame(bytes);
  }

  // Counts failed handshakes and frames that arrive without a session. The first two only count;
  // the third starts the block and sets the count back to 0. A successful handshake also clears
  // it.
  void count_failure() {
    if (++failures_ < 3) return;
    failures_ = 0;
    block_until_ = now() + timing_.handshake_block;
  }

  void init(const std::string& bytes) {
    // During the block an init is dropped without being checked or counted, and a running session
    // goes on undisturbed.
    if (block_until_ && now() < *block_until_) return handled();
    auto nonce = relay_nonce();
    // A missing random source is this computer's failure, so it does not count against the phone.
    if (!nonce) return handled();
    auto keys = relay_handshake(secrets_->key, secrets_->room, bytes, *nonce);
    if (!keys) {
      count_failure();
      return handled();
    }
    failures_ = 0;
    // The old session ends only after the new init has proved itself, so a bad init cannot cut off
    // a linked phone.
    end_session();
    // A good handshake that admission refuses leaves no session: the room waits for the next phone.
    auto ticket = admit_connection(context_->admission, IpAddress(asio::ip::make_address_v4(std::string(kRelayPeerAddress))));
    if (!ticket) {
      set_state(RelayState::waiting);
      return handled();
    }
    // The far end gets a strand of its own over the same executor, so the session task can run
    // beside this loop rather than on its strand.
    auto [near, far] = make_duplex_stream(kRelayDuplexBuffer, strand_, asio::make_strand(strand_.get_inner_executor()));
    session_ = std::make_unique<RelaySession>();
    session_->id = ++session_ids_;
    session_->keys = std::move(*keys);
    session_->stream = std::move(near);
    session_->task = run_relayed_session(std::move(ticket), std::move(far), context_);
    set_state(RelayState::waiting);
    std::string accept = std::move(session_->keys.accept_message);
    session_->keys.accept_message.clear();
    // Output is read only after the accept was sent, so no sealed frame can reach the phone ahead
    // of the message that completes its handshake.
    send_binary(std::move(accept), [self = shared_from_this()] { self->arm_output(); });
  }

  void frame(const std::string& bytes) {
    if (!session_) {
      count_failure();
      return handled();
    }
    auto payload = open_relay_frame(session_->keys, bytes);
    // A refused frame makes the keys unusable for good, so the session goes and the phone has to
    // start a new handshake. The websocket stays open, and this is not counted as a failure.
    if (!payload) {
      end_session();
      set_state(RelayState::waiting);
      return handled();
    }
    // The first frame that opens shows that the phone holds the session keys; until then the state
    // stays at waiting.
    if (!session_->linked) {
      session_->linked = true;
      set_state(RelayState::linked);
    }
    const uint64_t id = session_->id;
    // Waits while the session's input is full; nothing else is handled meanwhile.
    session_->stream->async_write(std::move(*payload), [self = shared_from_this(), id, connection = connection_](
                                                           const error_code& ec) {
      if (self->aborted_ || connection != self->connection_) return;
      if (ec && self->session_ && self->session_->id == id) {
        self->end_session();
        self->set_state(RelayState::waiting);
      }
      self->handled();
    });
  }

  void output(Event event) {
    // The line belongs to a session that ended or was replaced while it waited, and must not be
    // sealed with the new session's keys.
    if (!session_ || session_->id != event.session) return handled();
    if (event.ec) {
      // The end of the session's output, or a read error.
      end_session();
      set_state(RelayState::waiting);
      return handled();
    }
    auto sealed = seal_relay_frame(session_->keys, event.bytes);
    OPENSSL_cleanse(event.bytes.data(), event.bytes.size());
    // Refused when the line is too long or the sequence numbers are used up; both end only the
    // session, not the connection.
    if (!sealed) {
      end_session();
      set_state(RelayState::waiting);
      return handled();
    }
    const uint64_t id = event.session;
    send_binary(std::move(*sealed), [self = shared_from_this(), id] {
      if (self->session_ && self->session_->id == id) {
        if (self->session_->output_ended) {
          // The last line went out; now the end.
          self->end_session();
          self->set_state(RelayState::waiting);
          return;
        }
        self->arm_output();
      }
    });
  }

  // Aborts the session task, wipes the keys, drops both ends; nothing is sent.
  void end_session() { session_.reset(); }

  asio::strand<asio::any_io_executor> strand_;
  const RelayAddress address_;
  const std::shared_ptr<ServerContext> context_;
  const std::shared_ptr<const RelaySecrets> secrets_;
  const std::shared_ptr<RelayStateCell> state_;
  const std::shared_ptr<RelayClock> clock_;
  const RelayTiming timing_;
  // Only the views are copied, so the certificate bytes must outlive the loop.
  const std::vector<std::string_view> roots_;
  // The length of the next back-off wait, between first_backoff and max_backoff.
  std::chrono::milliseconds backoff_;
  RelayClock::time_point attempt_start_;
  std::mt19937_64 random_;
  bool aborted_ = false;

  uint64_t attempt_id_ = 0;
  // Set only while an attempt is under way; connected() and the limit timer both take null to mean
  // that it is over.
  std::shared_ptr<AbortableTask> attempt_task_;
  std::shared_ptr<RelayTimer> limit_timer_;
  std::shared_ptr<RelayTimer> wait_timer_;

  // Raised on opening and on dropping, so no callback matches between connections: the first
  // connection is 1, its end makes it 2 and the next one is 3.
  uint64_t connection_ = 0;
  std::shared_ptr<RelaySocket> socket_;
  std::shared_ptr<beast::flat_buffer> buffer_;
  std::shared_ptr<RelayTimer> tick_timer_;
  std::shared_ptr<RelayTimer> send_timer_;  // while a send waits
  RelayClock::time_point last_received_;
  std::unique_ptr<RelaySession> session_;
  // Never reset, not even for a new connection, so a session id is not used twice by this loop.
  uint64_t session_ids_ = 0;
  unsigned failures_ = 0;
  std::optional<RelayClock::time_point> block_until_;
  std::deque<Event> pending_;
  bool busy_ = false;
};

}  // namespace

// One clock serves all callers, since it holds no state; each start() creates a separate timer.
std::shared_ptr<RelayClock> steady_relay_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

// Returns at once, with the state at connecting, while the first attempt is only posted. Letting
// go of the returned client does not stop the loop; that takes stop_relay_client().
RelayClient spawn_relay_client(asio::any_io_executor executor, RelayAddress address,
                               std::shared_ptr<ServerContext> context, std::shared_ptr<const RelaySecrets> secrets,
                               std::shared_ptr<RelayClock> clock, RelayTiming timing,
                               std::span<const std::string_view> roots) {
  auto state = std::make_shared<RelayStateCell>(RelayState::connecting);
  auto loop = std::make_shared<RelayLoop>(std::move(executor), std::move(address), std::move(context), std::move(secrets),
                                          state, std::move(clock), timing, roots);
  loop->start();
  return {loop, state};
}
