#pragma once
// Replies from the pages to a waiting voice operation. A spoken answer waits for the pill to say
// it has finished; a voice tool waits for the island's answer. Each waiter takes a voice id, files
// a one-shot channel under it, emits its event with the id and waits; the page's voice_done {id,
// text} hands the text over. An entry exists only while its waiter waits. Any thread.
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

// A new voice id: one process-wide counter, first value 1, shared by spoken answers and island
// questions.
uint64_t new_voice_id();

// One waiter's entry: registered on construction, removed on destruction whether or not a reply came.
class VoiceReplyWait {
 public:
  VoiceReplyWait();
  ~VoiceReplyWait();
  VoiceReplyWait(const VoiceReplyWait&) = delete;
  VoiceReplyWait& operator=(const VoiceReplyWait&) = delete;

  uint64_t id() const { return id_; }
  // The reply's text once it came within `limit`; nullopt otherwise.
  std::optional<std::string> wait(std::chrono::milliseconds limit);
  // The channel itself, for a wait that is timed by someone else (tests, an injected clock).
  std::future<std::string>& reply() { return reply_; }

 private:
  uint64_t id_;
  std::future<std::string> reply_;
};

// The command voice_done: hands the text ("" when absent) to the waiter of `id`. An id nobody
// waits for (the wait ended, or it never existed) drops the text. Never fails.
void voice_done(uint64_t id, const std::optional<std::string>& text);

// Whether someone waits for `id` now (tests).
bool voice_reply_pending(uint64_t id);
