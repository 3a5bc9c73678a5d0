/*
 * Answers a phone's chat requests and streams a reply back as JSON lines. A request that passes
 * the checks claims the single running slot and is posted to the blocking pool; that task posts a
 * second one, which forwards the growing text while the first waits for the full reply. A future
 * joins the two again, so the closing line follows the last forwarded text. PhoneChat's mutex
 * guards the slot, the start times and the turn counter, while a turn's TurnControl has its own
 * lock, through which an abort reaches both tasks.
 */
#include "app/phone_link/phone_chat.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <future>

#include "app/foundation/runtime.h"
#include "app/phone_link/outgoing_queue.h"
#include "app/phone_link/text_limits.h"

namespace {

std::string text_or_empty(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts 1 to 64 characters that need no JSON escaping, so the id adds at most 64 bytes to a
// line.
bool is_request_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

const char* reason_message(std::string_view reason) {
  if (reason == "off") return "Chat from the phone is turned off on the computer.";
  if (reason == "empty") return "Nothing to send.";
  if (reason == "too_long") return "The message is too long.";
  if (reason == "not_allowed") return "That model is not allowed for the phone.";
  if (reason == "busy") return "Another answer is still being written.";
  if (reason == "rate") return "Too many messages. Try again in a few minutes.";
  if (reason == "canceled") return "Canceled.";
  if (reason == "no_key") return "The computer has no key for that provider.";
  if (reason == "unreachable") return "The computer could not reach the provider.";
  if (reason == "auth") return "The provider refused the computer's key.";
  if (reason == "provider") return "The provider returned an error.";
  return "Something went wrong on the computer.";
}

std::string delta_line(const std::string& id, const std::string& chunk) {
  Json line = Json::object();
  line["type"] = "chatDelta";
  line["id"] = id;
  line["text"] = chunk;
  return line.dump();
}

// Refusals and replies never wait: a full or closed queue loses the line.
void offer(const std::shared_ptr<QueueSender>& sender, std::string line) {
  if (sender) (void)sender->try_push(OutgoingItem::line(std::move(line)));
}

// Queues a line of the turn, waiting for room; false once the turn was aborted or the queue is
// closed. The quick try happens under the control's lock, so that no line of an aborted turn
// follows the "canceled" line that its abort lets out.
bool push_turn_line(const TurnControl& control, std::string line) {
  auto text = std::make_shared<const std::string>(std::move(line));
  const PushResult first = control.try_push(OutgoingItem::line(text));
  if (first != PushResult::full) return first == PushResult::queued;
  // The handle is copied out so that the wait below runs without the control's lock; otherwise a
  // full queue would hold up abort().
  auto sender = control.sender();
  if (!sender) return false;
  // The promise is shared with the handler: the queue may still hold it when the wait is over.
  auto queued = std::make_shared<std::promise<bool>>();
  auto done = queued->get_future();
  sender->push(OutgoingItem::line(text), [queued](bool ok) { queued->set_value(ok); });
  return done.get();
}

// True for bytes of the form 10xxxxxx: in "é" (C3 A9) the second byte matches and the first does
// not.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

// The flag and the handle change under one lock, so a later try_push gets "closed". Locals are
// destroyed in reverse order, hence the declaration of gone before the lock.
void TurnControl::abort() {
  std::shared_ptr<QueueSender> gone;  // let go outside the lock
  std::lock_guard lock(mutex_);
  aborted_ = true;
  gone = std::move(sender_);
}

bool TurnControl::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

PushResult TurnControl::try_push(OutgoingItem item) const {
  std::lock_guard lock(mutex_);
  if (!sender_) return PushResult::closed;
  return sender_->try_push(std::move(item));
}

std::shared_ptr<QueueSender> TurnControl::sender() const {
  std::lock_guard lock(mutex_);
  return sender_;
}

std::string chat_error_message(const std::string& id, const std::string& reason) {
  Json line = Json::object();
  line["type"] = "chatError";
  line["id"] = id;
  line["reason"] = reason;
  line["message"] = reason_message(reason);
  return line.dump();
}

const char* chat_error_reason(ChatErrorKind kind) {
  switch (kind) {
    case ChatErrorKind::NoKey: return "no_key";
    case ChatErrorKind::Unreachable: return "unreachable";
    case ChatErrorKind::Auth: return "auth";
    case ChatErrorKind::Provider: return "provider";
    case ChatErrorKind::Internal: return "internal";
  }
  return "internal";
}

// Backs up from the limit to the start of a character: "aé" (61 C3 A9) cut to 2 bytes finds A9 at
// index 2, steps back to C3 and returns "a".
std::string cut_bytes(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

// Growth of 20,000 ASCII bytes gives chunks of 8,192, 8,192 and 3,616. Text that is no longer than
// sent, or does not begin with it, leaves sent unchanged.
std::vector<std::string> split_new_text(std::string& sent, const std::string& text) {
  if (text.size() <= sent.size() || !text.starts_with(sent)) return {};
  std::vector<std::string> chunks;
  std::size_t at = sent.size();
  while (text.size() - at > kChatChunkBytes) {
    std::size_t end = at + kChatChunkBytes;
    while (end > at && is_continuation(text[end])) --end;
    chunks.push_back(text.substr(at, end - at));
    at = end;
  }
  chunks.push_back(text.substr(at));
  // The chunks count as sent before the caller has queued them, so a caller whose push fails must
  // end the turn's output.
  sent = text;
  return chunks;
}

// Each received value is the whole text so far, not an increment: "Hel" followed by "Hello"
// forwards "Hel" and then "lo".
std::string forward_chat_deltas(const std::string& id, DeltaChannel& deltas, const TurnControl& control) {
  std::string sent;
  while (auto value = deltas.receive()) {
    // A value that adds nothing causes no push, so this check is what notices an abort in that
    // case.
    if (control.aborted()) return sent;
    for (const std::string& chunk : split_new_text(sent, *value))
      if (!push_turn_line(control, delta_line(id, chunk))) return sent;
  }
  return sent;
}

bool PhoneChat::enabled() const { return backend && backend->status().enabled; }

std::optional<uint64_t> PhoneChat::running_turn() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return running_->number;
}

// The test and the removal share one lock, so only one caller gets a given turn. The predicate
// runs under mutex_ and must not call methods that lock it.
std::optional<RunningTurn> PhoneChat::take_turn(const std::function<bool(const RunningTurn&)>& which) {
  std::optional<RunningTurn> taken;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || !which(*running_)) return std::nullopt;
    taken = std::move(running_);
    // Moving from an optional leaves it engaged, so without the reset the slot would still look
    // busy.
    running_.reset();
  }
  taken->control->abort();
  return taken;
}

void PhoneChat::handle_phone_chat(uint64_t conn, const std::shared_ptr<QueueSender>& sender, const Json& message,
                                  uint64_t now) {
  const auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) return;
  const std::string& type = type_it->get_ref<const std::string&>();

  if (type == "chatSend") return chat_send(conn, sender, message, now);
  if (type == "chatCancel") {
    const std::string id = text_or_empty(message, "id");
    // Both the connection and the id must match: a phone cannot cancel another's turn, and a late
    // cancel for a finished turn gets no answer.
    auto turn = take_turn([&](const RunningTurn& t) { return t.conn == conn && t.id == id; });
    if (turn) offer(sender, chat_error_message(turn->id, "canceled"));
    return;
  }
  if (type == "chatReset") {
    // Any id matches here, and the conversation is emptied whether or not this phone had a turn
    // running.
    auto turn = take_turn([&](const RunningTurn& t) { return t.conn == conn; });
    if (turn) offer(sender, chat_error_message(turn->id, "canceled"));
    if (backend) backend->reset();
    return;
  }
  if (type == "chatModels") {
    const PhoneChatSnapshot snapshot = backend ? backend->status() : PhoneChatSnapshot{};
    Json models = Json::array();
    // With chat switched off the phone still gets an answer, with an empty list.
    if (snapshot.enabled)
      for (const PhoneChatModel& m : snapshot.models) {
        Json model = Json::object();
        model["id"] = m.id;
        model["provider"] = m.provider;
        model["label"] = m.label;
        models.push_back(std::move(model));
      }
    Json line = Json::object();
    line["type"] = "chatModels";
    line["models"] = std::move(models);
    offer(sender, line.dump());
  }
}

void PhoneChat::chat_send(uint64_t conn, const std::shared_ptr<QueueSender>& sender, const Json& message, uint64_t now) {
  const std::string id = text_or_empty(message, "id");
  if (!is_request_id(id)) return;
  const auto refuse = [&](const char* reason) { offer(sender, chat_error_message(id, reason)); };

  const PhoneChatSnapshot snapshot = backend ? backend->status() : PhoneChatSnapshot{};
  if (!snapshot.enabled) return refuse("off");
  std::string text = text_or_empty(message, "text");
  if (trim_unicode(text).empty()) return refuse("empty");
  if (char_count(text) > kChatMaxChars) return refuse("too_long");
  std::string model = text_or_empty(message, "model");
  // The model must equal an allowed id exactly; a missing one is not replaced by a default.
  if (std::ranges::none_of(snapshot.models, [&](const PhoneChatModel& m) { return m.id == model; }))
    return refuse("not_allowed");

  // One lock spans the busy test, the rate test and the claim, so two simultaneous requests cannot
  // both take the slot.
  std::unique_lock lock(mutex_);
  if (running_) {
    lock.unlock();
    return refuse("busy");
  }
  // A start at 1,000,000 ms stops counting at 1,600,000. If the clock steps back, the age is taken
  // as 0; plain unsigned subtraction would wrap and expire the entry.
  while (!recent_starts_.empty() && (now > recent_starts_.front() ? now - recent_starts_.front() : 0) >= kChatRateWindowMs)
    recent_starts_.pop_front();
  if (recent_starts_.size() >= kChatRateLimit) {
    lock.unlock();
    return refuse("rate");
  }
  // Refused requests never get here and use up no allowance; a turn that is later canceled or
  // fails still counts.
  recent_starts_.push_back(now);
  const uint64_t number = ++turn_counter_;
  auto control = std::make_shared<TurnControl>(sender->clone());
  running_ = RunningTurn{id, control, number, conn};
  // shared_from_this keeps the chat state alive until the task has run, and requires the object to
  // be owned by a shared_ptr.
  boost::asio::post(async_runtime().blocking(), [self = shared_from_this(), control, id, model = std::move(model),
                                                 text = std::move(text), number]() mutable {
    self->stream_phone_chat(std::move(control), std::move(id), std::move(model), std::move(text), number);
  });
}

void PhoneChat::stream_phone_chat(std::shared_ptr<TurnControl> control, std::string id, std::string model,
                                  std::string text, uint64_t number) {
  // However the turn ends, its record goes (unless a newer turn has taken its place).
  struct EndTurn {
    PhoneChat& chat;
    uint64_t number;
    ~EndTurn() { chat.end_turn(number); }
  } finish{*this, number};

  auto opened = DeltaChannel::open();
  DeltaChannel::Sender deltas = std::move(opened.first);
  std::shared_ptr<DeltaChannel> receiver = std::move(opened.second);
  std::promise<std::string> forwarded;
  auto sent_text = forwarded.get_future();
  // Needs a second pool thread while this one is occupied, since the turn does not finish before
  // the forwarder does.
  boost::asio::post(async_runtime().blocking(), [id, receiver, control, forwarded = std::move(forwarded)]() mutable {
    forwarded.set_value(forward_chat_deltas(id, *receiver, *control));
  });

  std::expected<std::string, ChatErrorKind> reply = std::unexpected(ChatErrorKind::Internal);
  try {
    PhoneChatTurn turn = backend->start_turn(std::move(model), std::move(text), std::move(deltas));
    reply = turn();
  } catch (const std::exception&) {
    // A throwing backend becomes an ordinary "internal" failure, so the channel is still closed
    // and the phone still gets a last line.
    reply = std::unexpected(ChatErrorKind::Internal);
  }
  // An open sender would keep the forwarder in receive(), and the wait on the next line would not
  // end.
  deltas.close();  // when the turn did not take it
  std::string sent = sent_text.get();
  if (control->aborted()) return;

  // The turn leaves its slot before its last line goes out: a phone that answers that line at once
  // with its next message must not find the computer still busy.
  if (!reply) {
    end_turn(number);
    (void)push_turn_line(*control, chat_error_message(id, chat_error_reason(reply.error())));
    return;
  }
  Json done = Json::object();
  done["type"] = "chatDone";
  done["id"] = id;
  // With "Hel" forwarded and "Hello" as the reply, only "lo" is still sent, then a chatDone
  // without text. If nothing was streamed, the whole reply goes out here as deltas.
  if (reply->starts_with(sent)) {
    for (const std::string& chunk : split_new_text(sent, *reply))
      if (!push_turn_line(*control, delta_line(id, chunk))) return;
    end_turn(number);
    (void)push_turn_line(*control, done.dump());
    return;
  }
  // The text streamed so far was rewritten: the whole answer replaces it, in one line that fits.
  std::string full = cut_bytes(*reply, kChatReplacementBytes);
  done["text"] = full;
  std::string line = done.dump();
  // The cap on raw bytes does not bound the escaped line: 30,000 control bytes dump to about
  // 180,000, then 90,000 at half, then 45,000, which fits.
  while (line.size() >= kChatLineBytes) {
    full = cut_bytes(full, full.size() / 2);
    done["text"] = full;
    line = done.dump();
  }
  end_turn(number);
  (void)push_turn_line(*control, std::move(line));
}

// The number protects a newer turn: if turn 3 was canceled and turn 4 has started, the late end of
// 3 leaves 4 in place. A second call for the same turn does nothing.
void PhoneChat::end_turn(uint64_t number) {
  std::lock_guard lock(mutex_);
  if (running_ && running_->number == number) running_.reset();
}

void PhoneChat::cancel_chat_of_client(uint64_t conn) {
  (void)take_turn([conn](const RunningTurn& t) { return t.conn == conn; });
}

// The turn is cut off before the conversation is emptied.
void PhoneChat::stop_phone_chat() {
  (void)take_turn([](const RunningTurn&) { return true; });
  if (backend) backend->reset();
}
