#pragma once
// The connected phones: one entry per phone that passed its hello, holding the sending end of its
// session's outgoing queue. Shared by the link and every running server's context.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class QueueSender;

class PhoneHub {
 public:
  // Adds a phone; its id is unique for the life of the program.
  uint64_t add_phone(std::shared_ptr<QueueSender> sender);
  void remove_phone(uint64_t id);
  std::size_t phone_count() const;
  // Queues a Close with the code and message to every phone (without waiting) and forgets them all.
  void disconnect_all_phones(const std::string& code, const std::string& message);

 private:
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::shared_ptr<QueueSender>> phones_;
};
