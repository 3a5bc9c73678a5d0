/*
 * Names failure kinds and passes texts from a sender to a receiver that blocks until there is
 * something to read. Both ends share one channel object, whose mutex guards the queue and the
 * closed flag.
 */
#include "app/foundation/chat_turn.h"

std::string_view chat_error_kind_name(ChatErrorKind kind) {
  switch (kind) {
    case ChatErrorKind::NoKey: return "NoKey";
    case ChatErrorKind::Unreachable: return "Unreachable";
    case ChatErrorKind::Auth: return "Auth";
    case ChatErrorKind::Provider: return "Provider";
    case ChatErrorKind::Internal: return "Internal";
  }
  return "Internal";
}

DeltaChannel::Sender& DeltaChannel::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    // Closes the channel held so far; its receiver could otherwise wait forever once this sender
    // lets go of it.
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

void DeltaChannel::Sender::send(std::string text) const {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex_);
    if (channel_->closed_) return;
    channel_->texts_.push_back(std::move(text));
  }
  channel_->cv_.notify_all();
}

void DeltaChannel::Sender::close() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex_);
    channel_->closed_ = true;
  }
  channel_->cv_.notify_all();
  channel_.reset();
}

std::pair<DeltaChannel::Sender, std::shared_ptr<DeltaChannel>> DeltaChannel::open() {
  auto channel = std::make_shared<DeltaChannel>();
  return {Sender(channel), channel};
}

std::optional<std::string> DeltaChannel::receive() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return closed_ || !texts_.empty(); });
  // The queue decides, not the closed flag: texts sent before closing are still delivered, in
  // order, before nullopt.
  if (texts_.empty()) return std::nullopt;
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}
