// The WhatsApp gateway's replies in both dialects: any body with any status, read as the client
// reads it (the error it means, the chat list, the message listings, the send reply, the events),
// and every message read then stored into a conversation store and written out as the pages get it.
// With bit 0x40 of the first byte the client itself asks a loopback gateway that gives that answer
// to every request: the status check (devices or sessions, made or started when missing), the
// periodic sync and the opening of a chat (bit 0x20: the openwa dialect).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/json_read.h"
#include "app/whatsapp/gateway.h"
#include "app/whatsapp/messages.h"
#include "app/whatsapp/store.h"
#include "app/whatsapp/views.h"
#include "tests/support/raw_http_server.h"

namespace {

void written(const Json& value) { (void)value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void keep(ConversationStore& store, const WhatsappMessage& message, IngestMode mode) {
  written(message_json(message));
  (void)ingest_message(store, message, IngestFilter{.ignored = {"120363000000000000@g.us"}, .muteGroups = true}, mode);
}

// One gateway for the whole run (its thread never ends), answering with the current input.
struct Gateway {
  std::mutex mutex;
  std::string answer;
  test::RawHttpServer server{[this](const std::string&) {
    std::lock_guard lock(mutex);
    return answer;
  }};
};

Gateway& gateway() {
  static Gateway* const g = new Gateway;
  return *g;
}

void ask_gateway(GatewayKind kind, long status, std::string_view body, const std::optional<std::string>& me) {
  Gateway& g = gateway();
  {
    std::lock_guard lock(g.mutex);
    g.answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
  auto base = check_gateway_url(g.server.url());
  if (!base) __builtin_trap();
  WhatsappProvider provider(kind, *base, {});
  (void)gateway_status(provider);
  ConversationStore store;
  if (auto recent = fetch_recent_messages(provider, 0, me))
    for (const WhatsappMessage& message : *recent) keep(store, message, IngestMode::live);
  if (auto chat = fetch_chat_messages(provider, "6281234567890@s.whatsapp.net", me))
    for (const WhatsappMessage& message : *chat) keep(store, message, IngestMode::history);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes: the status (100 to 611); the first byte's high bit: whether the user's own id is known.
  const long status = 100 + (static_cast<long>(data[0]) << 8 | data[1]) % 512;
  const std::optional<std::string> me =
      data[0] & 0x80 ? std::optional<std::string>("6281234567890@s.whatsapp.net") : std::nullopt;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  if (data[0] & 0x40) {
    ask_gateway(data[0] & 0x20 ? GatewayKind::openwa : GatewayKind::gowa, status, body, me);
    return 0;
  }

  (void)gowa_reply_error(body, status);
  (void)openwa_reply_error(body, status);
  if (status < 200 || status > 299) return 0;

  ConversationStore store;
  for (const GatewayChat& chat : read_gowa_chats(body)) {
    (void)normalize_jid(chat.jid);
    (void)jid_display_name(chat.jid);
  }
  for (const WhatsappMessage& message : read_gowa_chat_messages(body, me)) keep(store, message, IngestMode::history);
  for (const WhatsappMessage& message : read_openwa_messages(body, me)) keep(store, message, IngestMode::live);
  (void)read_gowa_send_reply(body);
  const Json event = read_json_or_discarded(body);
  if (!event.is_discarded()) {
    if (auto message = gowa_event_message(event, me)) keep(store, *message, IngestMode::live);
    if (auto message = openwa_event_message(event, me)) keep(store, *message, IngestMode::live);
  }
  const IngestFilter everything;
  for (const Conversation* conversation : visible_conversations(store, everything)) written(conversation_json(*conversation));
  (void)total_unread(store, everything);
  return 0;
}
