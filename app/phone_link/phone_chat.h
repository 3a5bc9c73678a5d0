#pragma once
// Phone chat: a paired phone asks the computer's chat providers (its keys, its local servers), only
// the models the user allowed, one answer at a time for the whole computer, and watches the answer
// grow. The phone link reaches the chat side only through PhoneChatBackend.
//
// A turn runs on the blocking-task pool (the chat clients block) as two tasks: the turn itself and
// the forwarding of the visible text it puts on a DeltaChannel. Aborting a turn cuts it off from the
// phone at once (it sends nothing more, and lets go of the phone's queue); a provider request
// already under way is left to finish in the background and its answer is thrown away.
//
// The one lock guards only short bookkeeping; no line is queued and no backend call is made under it.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/foundation/chat_turn.h"
#include "app/foundation/json.h"
#include "app/phone_link/outgoing_queue.h"

struct PhoneChatModel {
  std::string id;        // as allowed: provider, "/", model
  std::string provider;  // the part before the first "/"
  std::string label;     // "<Provider> · <model>"
};

struct PhoneChatSnapshot {
  std::vector<PhoneChatModel> models;
  bool enabled = false;
};

// One chat turn, not started yet: calling it runs the turn (blocking) and drops the delta sender
// at its end.
using PhoneChatTurn = std::move_only_function<std::expected<std::string, ChatErrorKind>()>;

class PhoneChatBackend {
 public:
  virtual ~PhoneChatBackend() = default;
  // Whether phone chat is on and the models a phone may use, read afresh from the settings.
  virtual PhoneChatSnapshot status() = 0;
  // One turn on the phone's conversation; visible text of a local model goes to `deltas`.
  virtual PhoneChatTurn start_turn(std::string model, std::string text, DeltaChannel::Sender deltas) = 0;
  // Empties the phone's conversation; a reply still in flight is not recorded.
  virtual void reset() = 0;
};

// What a running turn shares with whoever may abort it. Aborting drops the turn's handle on the
// phone's queue, so the turn can queue nothing more, and the session's writer is not kept open.
class TurnControl {
 public:
  explicit TurnControl(std::shared_ptr<QueueSender> sender) : sender_(std::move(sender)) {}
  void abort();
  bool aborted() const;
  // One try to queue, under the lock: closed once aborted.
  PushResult try_push(OutgoingItem item) const;
  // The phone's queue, or null once aborted.
  std::shared_ptr<QueueSender> sender() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<QueueSender> sender_;
  bool aborted_ = false;
};

struct RunningTurn {
  std::string id;
  std::shared_ptr<TurnControl> control;
  uint64_t number = 0;
  uint64_t conn = 0;  // the phone that started it
};

// Turns accepted per window, and the window.
inline constexpr std::size_t kChatRateLimit = 12;
inline constexpr uint64_t kChatRateWindowMs = 600'000;
inline constexpr std::size_t kChatMaxChars = 4'000;
inline constexpr std::size_t kChatChunkBytes = 8'192;
inline constexpr std::size_t kChatReplacementBytes = 30'000;
inline constexpr std::size_t kChatLineBytes = 64'512;

// The phone chat state: one per process, from the setup step on; stopping the link keeps it.
class PhoneChat : public std::enable_shared_from_this<PhoneChat> {
 public:
  // A null backend is a computer without phone chat: it is off.
  explicit PhoneChat(std::shared_ptr<PhoneChatBackend> backend) : backend(std::move(backend)) {}

  const std::shared_ptr<PhoneChatBackend> backend;

  // Phone chat is on (a backend, switched on).
  bool enabled() const;

  // A "chat…" message of a phone granted chat: chatSend, chatCancel, chatReset, chatModels; other
  // types are ignored. `now` is the session clock's Unix milliseconds.
  void handle_phone_chat(uint64_t conn, const std::shared_ptr<QueueSender>& sender, const Json& message, uint64_t now);
  // The phone's session ended: its turn, if one runs, is aborted without a line.
  void cancel_chat_of_client(uint64_t conn);
  // The link stops or chat is switched off: the running turn (of any phone) is aborted without a
  // line, and the conversation is emptied.
  void stop_phone_chat();

  // The turn number of the running turn, if any (for tests and the status).
  std::optional<uint64_t> running_turn() const;

 private:
  void chat_send(uint64_t conn, const std::shared_ptr<QueueSender>& sender, const Json& message, uint64_t now);
  void stream_phone_chat(std::shared_ptr<TurnControl> control, std::string id, std::string model, std::string text,
                         uint64_t number);
  void end_turn(uint64_t number);
  std::optional<RunningTurn> take_turn(const std::function<bool(const RunningTurn&)>& which);

  mutable std::mutex mutex_;
  std::deque<uint64_t> recent_starts_;
  std::optional<RunningTurn> running_;
  uint64_t turn_counter_ = 0;
};

// {"type":"chatError","id":…,"reason":…,"message":…} with the reason's fixed English text.
std::string chat_error_message(const std::string& id, const std::string& reason);
// The reason code of a failed turn: "no_key", "unreachable", "auth", "provider", "internal".
const char* chat_error_reason(ChatErrorKind kind);

// The bytes of `text` after `sent`, in chunks of at most 8,192 bytes cut on character boundaries,
// appended to `sent`; nothing when `text` does not grow `sent`.
std::vector<std::string> split_new_text(std::string& sent, const std::string& text);

// The longest prefix of at most `bytes` bytes that ends on a character boundary.
std::string cut_bytes(const std::string& text, std::size_t bytes);

// Forwards the growing visible text from `deltas` as "chatDelta" lines (only what is new), each
// waiting for room in the phone's queue, until the channel closes, the turn is aborted or the queue
// is closed. Returns the text forwarded.
std::string forward_chat_deltas(const std::string& id, DeltaChannel& deltas, const TurnControl& control);
