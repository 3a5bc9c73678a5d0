/*
 * Runs one phone's session as a chain of callbacks on the source's executor: a timed read yields a
 * line, the line is handled, and its handler asks for the next read. The first line must be a
 * hello; after its version and token checks the capabilities are granted, the welcome is queued
 * and the session subscribes to the hub. Later messages go to the hub or the chat as far as those
 * capabilities allow. Timeouts, protocol errors, the phone's bye and abort() all lead to end(),
 * which runs its work once and gives up what the session holds.
 */
#include "app/phone_link/protocol.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>

namespace asio = boost::asio;
using boost::system::error_code;

// Differences are gathered with OR over the whole text, so the place of the first mismatch does
// not change the time taken. For "abc" and "abd" the last bytes 0x63 and 0x64 leave diff at 7,
// hence false. Only unequal lengths return early.
bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

namespace {
// Leaves the parser from inside its callback. Returning false there would merely discard the
// container while the parser went on reading everything nested in it.
struct TooDeep {};
}  // namespace

std::optional<Json> parse_phone_json(const std::string& line) {
  // The callback sees each container as it opens, at the depth of its parent (the outermost at 0).
  const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    // With a limit of 128, nested arrays open at depths 0 to 127 and pass; the 129th opens at
    // depth 128 and throws.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth)
      throw TooDeep{};
    return true;
  };
  try {
    // The last argument makes syntax errors throw, and text after the first value is one of them.
    // Both kinds of exception become nullopt, so callers have a single failure to handle.
    Json value = Json::parse(line, limit_depth, true);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// A hello without a "caps" array is granted nothing but is still accepted. Names not looked up
// below are ignored, and a name asked for twice is granted once, because each is searched for
// rather than iterated over.
GrantedCaps grant_capabilities(const Json& hello, const PhoneSwitches& switches, bool chat_on) {
  GrantedCaps granted;
  const auto it = hello.find("caps");
  if (it == hello.end() || !it->is_array()) return granted;
  auto asked = [&](std::string_view name) {
    // The type is tested before get_ref, which throws on a value that is not a string.
    return std::ranges::any_of(*it, [name](const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == name; });
  };
  // Granted when asked and allowed; a switch is read only for a capability that was asked for.
  auto grant = [&](std::string_view name, const std::function<bool()>& allowed, bool* flag) {
    if (!asked(name) || !allowed()) return;
    *flag = true;
    granted.names.emplace_back(name);
  };
  grant("chat", [&] { return chat_on; }, &granted.chat);
  grant("details", [&] { return switches.details(); }, &granted.hub.details);
  grant("answers", [&] { return switches.answers(); }, &granted.hub.answers);
  grant("prefs", [] { return true; }, &granted.hub.prefs);
  grant("diffs", [&] { return switches.diffs(); }, &granted.hub.diffs);
  grant("usage", [&] { return switches.usage(); }, &granted.hub.usage);
  grant("recap", [&] { return switches.recap(); }, &granted.hub.recap);
  grant("relay", [&] { return switches.relay(); }, &granted.hub.relay);
  if (asked("services")) {
    // This capability carries a value instead of a flag, so an empty result counts as not granted
    // and its name stays out of the welcome.
    auto services = switches.services();
    if (!services.empty()) {
      granted.hub.services = std::move(services);
      granted.names.emplace_back("services");
    }
  }
  return granted;
}

Json welcome_json(const std::string& desktop, const GrantedCaps& caps) {
  Json welcome = Json::object();
  welcome["type"] = "welcome";
  welcome["v"] = kPhoneProtocolVersion;
  welcome["desktop"] = desktop;
  welcome["os"] = kWelcomeOs;
  // With nothing granted the key is left out altogether; no empty list is sent.
  if (!caps.names.empty()) welcome["caps"] = caps.names;
  return welcome;
}

std::optional<std::vector<std::vector<std::string>>> parse_picks(const Json& picks) {
  // Only the shape is checked here, and one bad entry rejects the whole set. An empty inner list
  // passes, although answers_for turns it down when it is matched with its question.
  if (!picks.is_array() || picks.empty() || picks.size() > 4) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  for (const auto& entry : picks) {
    if (!entry.is_array() || entry.size() > 8) return std::nullopt;
    std::vector<std::string> labels;
    for (const auto& label : entry) {
      if (!label.is_string()) return std::nullopt;
      labels.push_back(label.get<std::string>());
    }
    out.push_back(std::move(labels));
  }
  return out;
}

namespace {

// A string field, or the empty text for anything else.
std::string text_or_empty(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pong never varies, so it is serialised on the first call and reused by each later ping.
const std::string& pong_text() {
  static const std::string text = [] {
    Json pong = Json::object();
    pong["type"] = "pong";
    return pong.dump();
  }();
  return text;
}

// One session's protocol. Everything runs on the source's executor; `ended_` makes every late
// completion a no-op.
class ProtocolTask : public AbortableTask, public std::enable_shared_from_this<ProtocolTask> {
 public:
  ProtocolTask(std::shared_ptr<AdmissionTicket> ticket, std::shared_ptr<PhoneLineSource> source,
               std::shared_ptr<QueueSender> sender, std::shared_ptr<ServerContext> context)
      : source_(std::move(source)),
        executor_(source_->executor()),
        timer_(executor_),
        ticket_(std::move(ticket)),
        sender_(std::move(sender)),
        context_(std::move(context)) {}

  // Needs an owning shared_ptr for shared_from_this, which is why the first read cannot begin in
  // the constructor. The ticket's deadline limits the wait for the hello; later reads use the idle
  // limit.
  void start() { read(ticket_->deadline(), [self = shared_from_this()](PhoneLine line) { self->hello(std::move(line)); }); }

  // Queues no closing item, unlike close_with.
  void abort() override { end(); }

 private:
  // Reads the next line within `limit`; when the limit passes first, the read is cancelled and the
  // session ends without a word.
  void read(std::chrono::milliseconds limit, std::function<void(PhoneLine)> next) {
    if (ended_) return;
    auto self = shared_from_this();
    // Both handlers below keep this number. A completion left over from an earlier read no longer
    // matches the current one and is ignored, even if it was already waiting on the executor when
    // the next read began.
    const uint64_t generation = ++read_generation_;
    timer_.expires_after(limit);
    timer_.async_wait([self, generation](const error_code& ec) {
      if (ec || self->ended_ || generation != self->read_generation_) return;
      // Should the cancelled read report the end of the stream within this call, that report ends
      // the session first and the end() below does nothing.
      self->source_->cancel_read();
      self->end();
    });
    source_->read_line([self, generation, next = std::move(next)](PhoneLine line) {
      if (self->ended_ || generation != self->read_generation_) return;
      // Must come before next, which may start another read on the same timer; cancelling
      // afterwards would remove that read's limit.
      self->timer_.cancel();
      next(std::move(line));
    });
  }

  // Queues one of the task's own items, waiting for room, and continues on the executor. A closed
  // queue loses the item; the task goes on.
  void queue(OutgoingItem item, std::function<void()> then) {
    if (ended_) return;
    sender_->push(std::move(item), [self = shared_from_this(), then = std::move(then)](bool) mutable {
      // The push may complete elsewhere, so the continuation is posted back to the executor.
      // ended_ is tested there again because the session can finish while the item waits for room.
      asio::post(self->executor_, [self, then = std::move(then)] {
        if (!self->ended_) then();
      });
    });
  }

  void close_with(const char* code, const char* message) {
    // end() drops the sender, so it runs only after the queue has dealt with the closing item.
    queue(OutgoingItem::close(code, message), [self = shared_from_this()] { self->end(); });
  }

  // Anything that is not a JSON hello ends the session silently. Only an overlong line and a
  // failed version or token check are answered with an error.
  void hello(PhoneLine line) {
    if (line.kind == PhoneLine::Kind::end_of_stream) return end();
    if (line.kind == PhoneLine::Kind::too_long) return close_with("protocol", "line too long");
    auto message = parse_phone_json(line.bytes);
    if (!message || !message->is_object()) return end();
    const auto type = message->find("type");
    if (type == message->end() || !type->is_string() || type->get_ref<const std::string&>() != "hello") return end();

    const std::string token = text_or_empty(*message, "token");
    const std::string expected = context_->token();
    const auto v = message->find("v");
    // The version must be a JSON integer: 1 passes, while 1.0 and "1" do not.
    const bool version_ok = v != message->end() && v->is_number_integer() && v->get<int64_t>() == kPhoneProtocolVersion;
    // Compared even when the version is already wrong, so both refusals take the same path, pause
    // and message.
    const bool token_ok = constant_time_eq(token, expected);
    if (!version_ok || !token_ok) {
      // The hello's read is over, so its timer is free for the pause. The ticket stays held until
      // end().
      timer_.expires_after(kRefusedHelloPause);
      timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (ec || self->ended_) return;
        self->close_with("auth", "bad token or version");
      });
      return;
    }

    mark_authenticated(*ticket_);
    // Granted once for the whole session: caps_ is not recomputed when a switch changes later.
    caps_ = grant_capabilities(*message, *context_->switches, context_->chat && context_->chat->enabled());
    hello_ = std::move(*message);
    queue(OutgoingItem::line(welcome_json(context_->name, caps_).dump()), [self = shared_from_this()] {
      // The hub's records follow the welcome in the queue.
      auto sub = self->context_->hub->hub_subscribe(self->sender_, self->context_->clock(), self->caps_.hub);
      // Set together. A non-null dropped_ tells end() that there is a subscription to undo, and
      // conn_ has no meaning before that.
      self->conn_ = sub.conn;
      self->dropped_ = std::move(sub.dropped);
      self->next_line();
    });
  }

  // The idle limit starts afresh with each read, so any complete line counts as activity, even one
  // of an unknown type.
  void next_line() {
    read(context_->idle_limit, [self = shared_from_this()](PhoneLine line) { self->message(std::move(line)); });
  }

  // Text that does not parse ends the session, whereas valid JSON with an unknown shape or type is
  // skipped and reading goes on.
  void message(PhoneLine line) {
    if (line.kind == PhoneLine::Kind::end_of_stream) return end();
    if (line.kind == PhoneLine::Kind::too_long) return close_with("protocol", "line too long");
    auto message = parse_phone_json(line.bytes);
    if (!message) return end();
    // Tested before the message is acted on, so a decision or answer from a dropped phone has no
    // effect.
    if (dropped_->load()) return end();
    if (!message->is_object()) return next_line();
    const auto type_it = message->find("type");
    if (type_it == message->end() || !type_it->is_string()) return next_line();
    const std::string& type = type_it->get_ref<const std::string&>();
    const uint64_t now = context_->clock();

    if (type == "bye") return end();
    // The next read waits until the queue has taken the pong, so a burst of pings cannot pile up
    // pongs from this session.
    if (type == "ping") return queue(OutgoingItem::line(pong_text()), [self = shared_from_this()] { self->next_line(); });
    if (type == "decision") {
      context_->hub->hub_decide(text_or_empty(*message, "fingerprint"), text_or_empty(*message, "decision"), now);
    } else if (type == "answer") {
      const auto picks = message->find("picks");
      // An answer without the capability, or with malformed picks, is ignored without a reply and
      // the session continues.
      if (caps_.hub.answers && picks != message->end()) {
        if (auto parsed = parse_picks(*picks))
          context_->hub->hub_answer_question(text_or_empty(*message, "fingerprint"), *parsed, now);
      }
    } else if (type == "getDiff") {
      const auto pill = message->find("pillId");
      const auto file = message->find("fileId");
      // The parser stores non-negative integers as unsigned, so 7 is accepted while -1 and 7.0 are
      // ignored.
      if (caps_.hub.diffs && pill != message->end() && pill->is_string() && file != message->end() &&
          file->is_number_unsigned()) {
        const auto& pill_id = pill->get_ref<const std::string&>();
        if (!pill_id.empty() && pill_id.size() <= 64)
          context_->hub->hub_get_diff(conn_, pill_id, file->get<uint64_t>(), now);
      }
    } else if (caps_.chat && type.starts_with("chat")) {
      // No null test is needed: caps_.chat is granted only when the context has a chat. conn_ is
      // also what end() uses to cancel this client's chat work.
      context_->chat->handle_phone_chat(conn_, sender_, *message, now);
    }
    next_line();
  }

  // Leaves the hub (after the welcome) and lets go of everything: the writer sees the end of the
  // queue once the other senders are gone, the ticket is given back with the session's share.
  void end() {
    if (ended_) return;
    // Set before the calls below, so whatever they trigger finds the session over. Handlers have
    // to test it before they use context_ or sender_, which are null after this method.
    ended_ = true;
    timer_.cancel();
    if (dropped_) {
      context_->hub->hub_unsubscribe(conn_);
      if (context_->chat) context_->chat->cancel_chat_of_client(conn_);
    }
    sender_.reset();
    ticket_.reset();
    context_.reset();
    // The source goes last, and not from inside its own call: the timer lives on its executor.
    asio::post(executor_, [self = shared_from_this()] { self->source_.reset(); });
  }

  // Must stay declared before executor_ and timer_: members are initialised in declaration order,
  // and the executor is read from source_.
  std::shared_ptr<PhoneLineSource> source_;
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  std::shared_ptr<AdmissionTicket> ticket_;
  std::shared_ptr<QueueSender> sender_;
  std::shared_ptr<ServerContext> context_;
  Json hello_;
  GrantedCaps caps_;
  uint64_t conn_ = 0;
  DroppedFlag dropped_;  // set once subscribed
  uint64_t read_generation_ = 0;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<AbortableTask> serve_phone_session(std::shared_ptr<AdmissionTicket> ticket,
                                                   std::shared_ptr<PhoneLineSource> source,
                                                   std::shared_ptr<QueueSender> sender,
                                                   std::shared_ptr<ServerContext> context) {
  // Fetched first because source is moved into the task on the next line.
  auto executor = source->executor();
  auto task = std::make_shared<ProtocolTask>(std::move(ticket), std::move(source), std::move(sender), std::move(context));
  // Posted, so the caller has the handle before any protocol step runs through it. Pending
  // handlers keep the task alive from then on.
  asio::post(executor, [task] { task->start(); });
  return task;
}
