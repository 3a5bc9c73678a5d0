#pragma once
// A session's outgoing queue: bounded, many producers, one consumer (the writer). Producers hold a
// QueueSender; the writer sees the end once every sender is gone and the queue is empty, or when
// it closes the queue itself (then every later push fails).
//
// Completion handlers run on the thread that makes them ready (a producer's, or the caller's when
// the answer is known at once), never under the queue's lock.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct OutgoingItem {
  // A text line (one compact JSON object, no line end), shared so that one record published to
  // many phones is serialized once; or, when text is null, a Close with its code and message.
  std::shared_ptr<const std::string> text;
  std::string code;
  std::string message;

  static OutgoingItem line(std::string text) { return {std::make_shared<const std::string>(std::move(text)), {}, {}}; }
  static OutgoingItem line(std::shared_ptr<const std::string> text) { return {std::move(text), {}, {}}; }
  static OutgoingItem close(std::string code, std::string message) { return {nullptr, std::move(code), std::move(message)}; }
  bool is_close() const { return !text; }
  // A Close as the phone reads it before the connection ends: {"type":"error","code","message"}
  // and the line feed.
  std::string close_line() const;
};

inline constexpr std::size_t kOutgoingQueueItems = 64;

enum class PushResult { queued, full, closed };

class QueueSender;

class OutgoingQueue : public std::enable_shared_from_this<OutgoingQueue> {
 public:
  static std::shared_ptr<OutgoingQueue> create(std::size_t capacity = kOutgoingQueueItems);

  // A new producer's handle.
  std::shared_ptr<QueueSender> sender();

  // The next item, or nullopt at the end (no sender left and nothing queued, or closed).
  void pop(std::function<void(std::optional<OutgoingItem>)> handler);
  // The receiver goes away: queued items are dropped, every waiting and later push fails.
  void close();

  std::size_t size() const;

 private:
  friend class QueueSender;
  explicit OutgoingQueue(std::size_t capacity) : capacity_(capacity) {}
  PushResult try_push(OutgoingItem item);
  void push(OutgoingItem item, std::function<void(bool queued)> done);
  void sender_gone();
  // Moves what can move (waiting pushes into room, items or the end to a waiting pop) and returns
  // the handlers to run outside the lock.
  std::vector<std::function<void()>> settle_locked();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<OutgoingItem> items_;
  std::deque<std::pair<OutgoingItem, std::function<void(bool)>>> waiting_;
  std::function<void(std::optional<OutgoingItem>)> pop_;
  std::size_t senders_ = 0;
  bool closed_ = false;
};

class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<OutgoingQueue> queue) : queue_(std::move(queue)) {}
  ~QueueSender() { queue_->sender_gone(); }
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;

  // Another producer's handle on the same queue.
  std::shared_ptr<QueueSender> clone() const { return queue_->sender(); }
  // Tries once: full or closed leaves the item unqueued.
  PushResult try_push(OutgoingItem item) { return queue_->try_push(std::move(item)); }
  // Waits for room; done(false) when the queue is closed meanwhile.
  void push(OutgoingItem item, std::function<void(bool queued)> done) { queue_->push(std::move(item), std::move(done)); }

 private:
  std::shared_ptr<OutgoingQueue> queue_;
};
