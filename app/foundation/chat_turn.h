#pragma once
// What a chat turn run for another feature (the phone's) hands back: the coarse kind of a failure
// and an unbounded channel on which the visible text so far goes while the answer is written.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// In this order; the names appear in the log.
enum class ChatErrorKind { NoKey, Unreachable, Auth, Provider, Internal };
std::string_view chat_error_kind_name(ChatErrorKind kind);

// An unbounded channel of texts. The sender closes it when it goes away (or on close()); the
// receiver reads what was sent, then nullopt once it is closed.
class DeltaChannel {
 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<DeltaChannel> channel) : channel_(std::move(channel)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }
    void send(std::string text) const;
    void close();

   private:
    std::shared_ptr<DeltaChannel> channel_;
  };

  // The receiving end is the channel itself; its sender is made once.
  static std::pair<Sender, std::shared_ptr<DeltaChannel>> open();

  // Waits for the next text; nullopt when the channel is closed and empty.
  std::optional<std::string> receive();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> texts_;
  bool closed_ = false;
};
