#pragma once
// Gateway events and message listings, in both dialects, read into one record. Readers never fail:
// what cannot be read is skipped; only a failed request is an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"
#include "app/whatsapp/gateway.h"

// Server parts of WhatsApp ids: people (gowa and the store), people in the openwa dialect, groups.
inline constexpr std::string_view kPersonDomain = "s.whatsapp.net";
inline constexpr std::string_view kLegacyPersonDomain = "c.us";
inline constexpr std::string_view kGroupDomain = "g.us";

struct MediaKind {
  enum class Kind { none, image, video, audio, voice, document, sticker, location, contact, other };
  Kind kind = Kind::none;
  std::optional<uint32_t> seconds;  // audio and voice; no source fills it in yet
  std::optional<std::string> name;  // document: the file name
  bool operator==(const MediaKind&) const = default;
};

struct WhatsappMessage {
  std::string id;
  std::string chat;  // as the source gave it
  std::string sender;
  std::string senderName;
  std::string text;
  std::optional<std::string> chatName;  // the group's name when the source carries it
  MediaKind media;
  int64_t date = 0;  // Unix milliseconds
  bool fromMe = false;
  bool mentionsMe = false;
  bool operator==(const WhatsappMessage&) const = default;
};

// One row of the gowa chat list.
struct GatewayChat {
  std::string jid;
  std::string name;
  int64_t lastMessageTime = 0;  // Unix ms; 0 when missing or unreadable
};

// RFC 3339 date-time with a zone, to Unix ms; day 1 to 31 in any month (Feb 31 is March 2 or 3).
std::optional<int64_t> parse_gateway_time(std::string_view text);
// A positive number of seconds (JSON number or numeric text) to Unix ms.
std::optional<int64_t> parse_epoch_seconds(const Json& value);
// "2026-12-17T05:50:35Z": the UTC second at or before ms.
std::string format_gateway_time(int64_t ms);

MediaKind media_kind_from_type(std::string_view type, const std::optional<std::string>& file_name);
// Whether text holds "@" and the digits of me's user part (at least 6 of them).
bool mentions_me_by_text(std::string_view text, const std::optional<std::string>& me);

std::string jid_user_part(std::string_view id);
std::string digits_only(std::string_view text);
std::string to_openwa_chat_id(std::string_view id);
bool is_group_chat(std::string_view chat_id);

// One webhook body's event; nullopt when it is not a message this app shows.
std::optional<WhatsappMessage> gowa_event_message(const Json& event, const std::optional<std::string>& me);
std::optional<WhatsappMessage> openwa_event_message(const Json& event, const std::optional<std::string>& me);

// The intake of one accepted webhook body: dropped for a stale generation or a stopped link;
// otherwise the delivery is recorded (lastDelivery, webhook registered) and the event translated.
// Runs under the state lock.
std::optional<WhatsappMessage> translate_gateway_event(std::string_view body, uint64_t generation, GatewayKind kind);
// The same with the lock already held (the intake ingests the message before releasing it).
struct WhatsappState;
std::optional<WhatsappMessage> translate_gateway_event(WhatsappState& state, std::string_view body,
                                                       uint64_t generation, GatewayKind kind);

// Listing readers (2xx bodies).
std::optional<GatewayChat> read_gowa_chat(const Json& row);
std::vector<GatewayChat> read_gowa_chats(std::string_view body);
std::vector<WhatsappMessage> read_gowa_chat_messages(std::string_view body, const std::optional<std::string>& me);
std::optional<WhatsappMessage> read_gowa_message_row(const Json& row, const std::optional<std::string>& chat_name,
                                                     const std::optional<std::string>& me);
std::optional<std::string> read_gowa_send_reply(std::string_view body);
std::vector<WhatsappMessage> read_openwa_messages(std::string_view body, const std::optional<std::string>& me);
std::optional<WhatsappMessage> read_openwa_message_row(const Json& row, const std::optional<std::string>& me);

// The device (gowa) or session (openwa) id the provider remembers, else the one a status check finds.
GatewayResult<std::string> remembered_or_status(WhatsappProvider& provider);
// gateway_request with the remembered device id (query "device_id", appended) or session id (path
// prefix), obtained through gateway_status when none is remembered; 10 s; 2xx body or the error.
GatewayResult<std::string> gowa_request(WhatsappProvider& provider, GatewayRequest request);
GatewayResult<std::string> openwa_request(WhatsappProvider& provider, GatewayRequest request);

inline constexpr size_t kSyncChats = 8;

// Messages newer than since_ms, sorted by date (stable); the first failed request is the error.
GatewayResult<std::vector<WhatsappMessage>> fetch_recent_messages(WhatsappProvider& provider, int64_t since_ms,
                                                                  const std::optional<std::string>& me);
// The latest messages of one chat (the chat being opened).
GatewayResult<std::vector<WhatsappMessage>> fetch_chat_messages(WhatsappProvider& provider, std::string_view chat,
                                                                const std::optional<std::string>& me);
