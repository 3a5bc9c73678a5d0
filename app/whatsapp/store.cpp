#include "app/whatsapp/store.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "app/foundation/json_read.h"
#include "app/foundation/runtime.h"
#include "app/foundation/util.h"
#include "app/whatsapp/state.h"
#include "app/whatsapp/views.h"

namespace {

void stable_sort_by_date(std::vector<WhatsappMessage>& messages) {
  std::ranges::stable_sort(messages, {}, &WhatsappMessage::date);
}

void remember_id(ConversationStore& store, const std::string& id) {
  store.seenIds.insert(id);
  store.seenOrder.push_back(id);
  if (store.seenOrder.size() <= kMaxSeenIds) return;
  for (size_t i = 0; i < kSeenIdsDropped; ++i) {
    store.seenIds.erase(store.seenOrder.front());
    store.seenOrder.pop_front();
  }
}

// Makes room for a new conversation: the one longest without news goes (equal times: the one
// listed last), never `keep`. Returns the id that went.
std::optional<std::string> drop_oldest(ConversationStore& store, std::string_view keep) {
  const Conversation* oldest = nullptr;
  for (const auto& [id, c] : store.conversations) {
    if (id == keep) continue;
    if (!oldest || c.lastActivity < oldest->lastActivity ||
        (c.lastActivity == oldest->lastActivity && c.id > oldest->id))
      oldest = &c;
  }
  if (!oldest) return std::nullopt;
  std::string id = oldest->id;
  store.conversations.erase(id);
  return id;
}

void ingest_history(WhatsappState& state, std::vector<WhatsappMessage> messages) {
  const IngestFilter filter = ingest_filter(state);
  const std::string keep = state.openChat.value_or("");
  for (WhatsappMessage& m : messages) ingest_message(state.store, std::move(m), filter, IngestMode::history, keep);
}

}  // namespace

IngestFilter ingest_filter(const WhatsappState& state) {
  return {std::set<std::string>(state.prefs.ignored.begin(), state.prefs.ignored.end()), state.prefs.muteGroups};
}

std::string normalize_jid(std::string_view id) {
  const size_t at = id.find('@');
  if (at == std::string_view::npos) return std::string(id);
  std::string_view user = id.substr(0, at);
  user = user.substr(0, user.find(':'));
  std::string_view server = id.substr(at + 1);
  if (server == kLegacyPersonDomain) server = kPersonDomain;
  return std::string(user) + "@" + std::string(server);
}

std::string jid_display_name(std::string_view id) {
  const std::string user = jid_user_part(id);
  if (user.empty()) return user;
  if (std::ranges::all_of(user, [](char c) { return c >= '0' && c <= '9'; })) return "+" + user;
  return user;
}

IngestOutcome ingest_message(ConversationStore& store, WhatsappMessage message, const IngestFilter& filter,
                             IngestMode mode, std::string_view keep) {
  if (store.seenIds.contains(message.id)) return IngestOutcome::duplicate;
  std::string chat = normalize_jid(message.chat);
  if (chat.ends_with("@broadcast") || chat.ends_with("@newsletter") || filter.ignored.contains(chat))
    return IngestOutcome::skipped;
  remember_id(store, message.id);

  const bool group = is_group_chat(chat);
  const std::string fallback = jid_display_name(chat);
  std::optional<std::string> sender_name;
  if (!message.fromMe && !group && !message.senderName.empty()) sender_name = message.senderName;
  std::optional<std::string> chat_name;
  if (message.chatName && !message.chatName->empty()) chat_name = message.chatName;

  auto found = store.conversations.find(chat);
  const bool created = found == store.conversations.end();
  if (created) {
    Conversation c{.id = chat,
                   .name = chat_name.value_or(sender_name.value_or(fallback)),
                   .isGroup = group,
                   .messages = {},
                   .unread = 0,
                   .lastActivity = message.date};
    found = store.conversations.emplace(chat, std::move(c)).first;
  } else if (chat_name) {
    found->second.name = *chat_name;
  } else if (found->second.name == fallback && sender_name) {
    found->second.name = *sender_name;
  }
  Conversation& c = found->second;

  const bool from_me = message.fromMe;
  const bool mentions_me = message.mentionsMe;
  const int64_t date = message.date;
  message.chat = chat;
  c.messages.push_back(std::move(message));
  if (c.messages.size() > 1) stable_sort_by_date(c.messages);
  if (c.messages.size() > kMessagesPerConversation)
    c.messages.erase(c.messages.begin(), c.messages.end() - kMessagesPerConversation);
  c.lastActivity = std::max(c.lastActivity, date);

  IngestOutcome outcome = IngestOutcome::stored;
  if (mode == IngestMode::live) {
    if (from_me) {
      c.unread = 0;
    } else {
      ++c.unread;
      if (!group || !filter.muteGroups || mentions_me) outcome = IngestOutcome::notify;
    }
  }
  if (created && store.conversations.size() > kMaxConversations) {
    // The newcomer itself may be the oldest: then its message is gone with it and calls for nothing.
    if (drop_oldest(store, keep) == chat) return IngestOutcome::stored;
  }
  return outcome;
}

void clear_unread(ConversationStore& store, std::string_view chat) {
  if (auto found = store.conversations.find(std::string(chat)); found != store.conversations.end())
    found->second.unread = 0;
}

std::vector<const Conversation*> visible_conversations(const ConversationStore& store, const IngestFilter& filter) {
  std::vector<const Conversation*> out;
  out.reserve(store.conversations.size());
  for (const auto& [id, c] : store.conversations) {
    if (filter.ignored.contains(id)) continue;
    if (filter.muteGroups && c.isGroup &&
        std::ranges::none_of(c.messages, [](const WhatsappMessage& m) { return m.mentionsMe && !m.fromMe; }))
      continue;
    out.push_back(&c);
  }
  // The map is ordered by id already, so a stable sort by time keeps equal times in id order.
  std::ranges::stable_sort(out, std::greater<>{}, &Conversation::lastActivity);
  return out;
}

uint32_t total_unread(const ConversationStore& store, const IngestFilter& filter) {
  uint32_t sum = 0;
  for (const Conversation* c : visible_conversations(store, filter)) sum += c->unread;
  return sum;
}

void remove_conversation(ConversationStore& store, std::string_view chat) {
  store.conversations.erase(std::string(chat));
}

void clear_conversations(ConversationStore& store) {
  store.conversations.clear();
  store.seenIds.clear();
  store.seenOrder.clear();
}

IngestResult ingest_batch(WhatsappState& state, std::vector<WhatsappMessage> messages, IngestMode mode) {
  const IngestFilter filter = ingest_filter(state);
  IngestResult result;
  std::optional<std::string> pill_chat;
  for (WhatsappMessage& m : messages) {
    const std::string chat = normalize_jid(m.chat);
    const bool from_me = m.fromMe;
    const IngestOutcome outcome =
        ingest_message(state.store, std::move(m), filter, mode, state.openChat.value_or(""));
    if (is_group_chat(chat) && !state.askedGroups.contains(chat)) {
      auto found = state.store.conversations.find(chat);
      if (found != state.store.conversations.end() && found->second.name == jid_display_name(chat)) {
        state.askedGroups.insert(chat);
        result.groupIds.push_back(chat);
      }
    }
    if (state.openChat == chat) {
      clear_unread(state.store, chat);
    } else if (outcome == IngestOutcome::notify && !from_me) {
      pill_chat = chat;
    }
  }
  if (pill_chat) {
    auto found = state.store.conversations.find(*pill_chat);
    result.pillName = found != state.store.conversations.end() ? found->second.name : jid_display_name(*pill_chat);
  }
  return result;
}

void after_ingest(uint64_t generation, std::optional<std::string> pill_name, std::vector<std::string> group_ids) {
  if (pill_name) publish_whatsapp_pill({WhatsappPillEvent::Kind::message, std::move(*pill_name)});
  {
    auto state = whatsapp_state();
    if (state->provider && !group_ids.empty())
      start_group_name_fetch(state->provider, generation, std::move(group_ids));
  }
  publish_whatsapp();
}

void webhook_intake(std::string body, uint64_t generation, GatewayKind gateway) {
  auto state = whatsapp_state();
  std::optional<WhatsappMessage> message = translate_gateway_event(*state, body, generation, gateway);
  if (!message) return;
  std::vector<WhatsappMessage> batch;
  batch.push_back(std::move(*message));
  IngestResult result = ingest_batch(*state, std::move(batch));
  state.unlock();
  after_ingest(generation, std::move(result.pillName), std::move(result.groupIds));
}

void open_conversation(WhatsappGuard& state, std::string_view chat) {
  const std::string id = normalize_jid(chat);
  state->openChat = id;
  if (!state->provider) return;
  std::optional<ReadRequest> read;
  if (state->prefs.markReadOnOpen) {
    if (auto found = state->store.conversations.find(id); found != state->store.conversations.end()) {
      const uint32_t unread = found->second.unread;
      std::optional<std::string> marker;
      const auto& messages = found->second.messages;
      for (auto m = messages.rbegin(); m != messages.rend(); ++m)
        if (!m->fromMe) {
          marker = m->id;
          break;
        }
      clear_unread(state->store, id);
      if (total_unread(state->store, ingest_filter(*state)) == 0)
        publish_whatsapp_pill({WhatsappPillEvent::Kind::read, {}});
      if (unread > 0) read = ReadRequest{id, marker};
    }
  }
  std::optional<std::string> me = state->me;
  const uint64_t generation = state->generation;
  std::shared_ptr<WhatsappProvider> provider = state->provider;
  state.unlock();
  publish_whatsapp();
  start_chat_fetch(std::move(provider), std::string(chat), std::move(read), std::move(me), generation);
}

GatewayResult<void> mark_chat_read(WhatsappProvider& provider, std::string_view chat,
                                   const std::optional<std::string>& message_id) {
  GatewayResult<std::string> reply;
  if (provider.kind() == GatewayKind::openwa) {
    reply = openwa_request(provider, {.method = "POST",
                                      .path = "/chats/read",
                                      .body = Json{{"chatId", to_openwa_chat_id(chat)}}});
  } else {
    if (!message_id) return {};
    reply = gowa_request(provider, {.method = "POST",
                                    .path = "/message/" + encode_path_segment(*message_id) + "/read",
                                    .body = Json{{"phone", std::string(chat)}}});
  }
  if (!reply) return std::unexpected(reply.error());
  return {};
}

void fetch_chat_messages_now(WhatsappProvider& provider, std::string_view chat, const std::optional<ReadRequest>& read,
                             const std::optional<std::string>& me, uint64_t generation) {
  if (read) (void)mark_chat_read(provider, read->chat, read->messageId);
  auto messages = fetch_chat_messages(provider, chat, me);
  if (!messages) return;
  stable_sort_by_date(*messages);
  {
    auto state = whatsapp_state();
    if (state->generation != generation) return;
    ingest_history(*state, std::move(*messages));
  }
  publish_whatsapp();
}

void fetch_group_name(WhatsappProvider& provider, uint64_t generation, const std::vector<std::string>& group_ids) {
  for (const std::string& id : group_ids) {
    if (!is_group_chat(id)) continue;
    std::optional<std::string> name;
    if (provider.kind() == GatewayKind::openwa) {
      auto body = openwa_request(provider, {.path = "/groups/" + encode_path_segment(id)});
      if (!body) continue;
      name = json_text(read_json_or_discarded(*body), "name");
    } else {
      auto body = gowa_request(provider, {.path = "/group/info", .query = {{"group_id", id}}});
      if (!body) continue;
      const Json doc = read_json_or_discarded(*body);
      if (doc.is_object())
        if (auto results = doc.find("results"); results != doc.end()) name = json_text(*results, "Name");
    }
    if (!name) continue;
    {
      auto state = whatsapp_state();
      if (state->generation != generation) return;
      auto found = state->store.conversations.find(normalize_jid(id));
      if (found != state->store.conversations.end()) found->second.name = std::move(*name);
    }
    publish_whatsapp();
  }
}

void sync_chats(WhatsappProvider& provider, int64_t since_ms, const std::optional<std::string>& me,
                uint64_t generation) {
  const auto started = static_cast<int64_t>(now_millis());
  auto messages = fetch_recent_messages(provider, since_ms, me);
  auto state = whatsapp_state();
  if (state->generation != generation) return;
  state->syncRunning = false;
  if (!messages) return;
  state->lastSyncMs = started;
  IngestResult result = ingest_batch(*state, std::move(*messages));
  state.unlock();
  after_ingest(generation, std::move(result.pillName), std::move(result.groupIds));
}

void start_chat_fetch(std::shared_ptr<WhatsappProvider> provider, std::string chat, std::optional<ReadRequest> read,
                      std::optional<std::string> me, uint64_t generation) {
  asio::post(async_runtime().blocking(), [provider = std::move(provider), chat = std::move(chat),
                                          read = std::move(read), me = std::move(me), generation] {
    fetch_chat_messages_now(*provider, chat, read, me, generation);
  });
}

void start_group_name_fetch(std::shared_ptr<WhatsappProvider> provider, uint64_t generation,
                            std::vector<std::string> group_ids) {
  asio::post(async_runtime().blocking(), [provider = std::move(provider), generation, ids = std::move(group_ids)] {
    fetch_group_name(*provider, generation, ids);
  });
}

void start_sync_chats(std::shared_ptr<WhatsappProvider> provider, int64_t since_ms, std::optional<std::string> me,
                      uint64_t generation) {
  asio::post(async_runtime().blocking(), [provider = std::move(provider), since_ms, me = std::move(me), generation] {
    sync_chats(*provider, since_ms, me, generation);
  });
}
