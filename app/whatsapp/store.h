#pragma once
// The island's short view of recent WhatsApp conversations: in memory only, fed by webhook
// deliveries, the periodic chat sync, the first sync after linking and the fetch when a chat is
// opened. Messages are de-duplicated by id; broadcast, channel and ignored chats are skipped.
//
// Every store operation runs with the WhatsappState lock held by its caller. The tasks at the end
// do their network work without the lock, take it afterwards, and drop their result when the link
// generation changed meanwhile; they publish the views only after releasing it.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/whatsapp/messages.h"

struct WhatsappState;

inline constexpr size_t kMessagesPerConversation = 20;
// Beyond this many conversations the one with the oldest lastActivity goes (never the open one).
inline constexpr size_t kMaxConversations = 200;
// More remembered ids than this and the oldest 1,000 are forgotten.
inline constexpr size_t kMaxSeenIds = 2000;
inline constexpr size_t kSeenIdsDropped = 1000;

struct Conversation {
  std::string id;  // normalised
  std::string name;
  bool isGroup = false;
  std::vector<WhatsappMessage> messages;  // at most 20, oldest first; each `chat` is `id`
  uint32_t unread = 0;
  int64_t lastActivity = 0;  // the largest date ever added
};

struct ConversationStore {
  std::map<std::string, Conversation> conversations;
  std::unordered_set<std::string> seenIds;
  std::deque<std::string> seenOrder;
};

struct IngestFilter {
  std::set<std::string> ignored;
  bool muteGroups = false;
};
IngestFilter ingest_filter(const WhatsappState& state);

enum class IngestOutcome { duplicate, skipped, stored, notify };
// live: webhook events, periodic syncs and the user's own sent message (unread and notices apply);
// history: the first sync after linking and the fetch on opening a chat (neither changes).
enum class IngestMode { live, history };

// "user@server" without a device suffix, the legacy person domain as the person domain; a text
// without "@" unchanged.
std::string normalize_jid(std::string_view id);
// "+" and the digits of an all-digit user part; otherwise the user part.
std::string jid_display_name(std::string_view id);

// keep: a conversation never dropped to make room (the open chat).
IngestOutcome ingest_message(ConversationStore& store, WhatsappMessage message, const IngestFilter& filter,
                             IngestMode mode, std::string_view keep = {});
void clear_unread(ConversationStore& store, std::string_view chat);
// Newest lastActivity first, equal times by id; without ignored chats, and while muteGroups is on
// without groups that have no incoming message mentioning me.
std::vector<const Conversation*> visible_conversations(const ConversationStore& store, const IngestFilter& filter);
uint32_t total_unread(const ConversationStore& store, const IngestFilter& filter);
void remove_conversation(ConversationStore& store, std::string_view chat);
void clear_conversations(ConversationStore& store);

struct IngestResult {
  std::optional<std::string> pillName;  // the conversation whose news calls for a notice
  std::vector<std::string> groupIds;    // groups still named by their number, not yet asked for
};
// Under the lock; the open chat's unread stays 0. History mode (the first sync after linking) only
// collects the groups to name.
IngestResult ingest_batch(WhatsappState& state, std::vector<WhatsappMessage> messages,
                          IngestMode mode = IngestMode::live);
// After the lock is released: the pill notice, the group-name lookups, the views.
void after_ingest(uint64_t generation, std::optional<std::string> pill_name, std::vector<std::string> group_ids);

// The program's intake of an accepted webhook body (see set_webhook_intake).
void webhook_intake(std::string body, uint64_t generation, GatewayKind gateway);

// The store side of whatsapp_open; called with the lock held, which it releases (the guard's
// unlock) before it publishes and starts the fetch.
class WhatsappGuard;
void open_conversation(WhatsappGuard& state, std::string_view chat);

// Read request at the gateway: openwa always; gowa only with the id of the newest incoming message.
GatewayResult<void> mark_chat_read(WhatsappProvider& provider, std::string_view chat,
                                   const std::optional<std::string>& message_id);

struct ReadRequest {
  std::string chat;  // normalised
  std::optional<std::string> messageId;
};

// The tasks. Each runs on the runtime's blocking pool (the gateway client blocks) and applies its
// result only within its generation; failures are dropped without a log line.
void start_chat_fetch(std::shared_ptr<WhatsappProvider> provider, std::string chat, std::optional<ReadRequest> read,
                      std::optional<std::string> me, uint64_t generation);
void start_group_name_fetch(std::shared_ptr<WhatsappProvider> provider, uint64_t generation,
                            std::vector<std::string> group_ids);
void start_sync_chats(std::shared_ptr<WhatsappProvider> provider, int64_t since_ms, std::optional<std::string> me,
                      uint64_t generation);

// The same work, run on the calling thread (the task bodies).
void fetch_chat_messages_now(WhatsappProvider& provider, std::string_view chat, const std::optional<ReadRequest>& read,
                             const std::optional<std::string>& me, uint64_t generation);
void fetch_group_name(WhatsappProvider& provider, uint64_t generation, const std::vector<std::string>& group_ids);
void sync_chats(WhatsappProvider& provider, int64_t since_ms, const std::optional<std::string>& me,
                uint64_t generation);
