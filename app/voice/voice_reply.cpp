#include "app/voice/voice_reply.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

// VoiceReplyTable: the sending ends of the waiting operations' channels, by voice id.
struct VoiceReplyTable {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::promise<std::string>> senders;
};

VoiceReplyTable& reply_table() {
  static auto* table = new VoiceReplyTable();  // outlives every thread that may still answer
  return *table;
}

std::atomic<uint64_t> g_next_voice_id{1};

}  // namespace

uint64_t new_voice_id() { return g_next_voice_id.fetch_add(1); }

VoiceReplyWait::VoiceReplyWait() : id_(new_voice_id()) {
  std::promise<std::string> sender;
  reply_ = sender.get_future();
  auto& table = reply_table();
  std::lock_guard lock(table.mutex);
  table.senders.emplace(id_, std::move(sender));
}

VoiceReplyWait::~VoiceReplyWait() {
  std::promise<std::string> sender;
  auto& table = reply_table();
  {
    std::lock_guard lock(table.mutex);
    const auto it = table.senders.find(id_);
    if (it == table.senders.end()) return;
    sender = std::move(it->second);
    table.senders.erase(it);
  }
  // Dropped outside the lock: a promise that is never set only breaks its own future.
}

std::optional<std::string> VoiceReplyWait::wait(std::chrono::milliseconds limit) {
  if (reply_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return reply_.get();
}

void voice_done(uint64_t id, const std::optional<std::string>& text) {
  std::promise<std::string> sender;
  auto& table = reply_table();
  {
    std::lock_guard lock(table.mutex);
    const auto it = table.senders.find(id);
    if (it == table.senders.end()) return;
    sender = std::move(it->second);
    table.senders.erase(it);
  }
  sender.set_value(text.value_or(""));
}

bool voice_reply_pending(uint64_t id) {
  auto& table = reply_table();
  std::lock_guard lock(table.mutex);
  return table.senders.contains(id);
}
