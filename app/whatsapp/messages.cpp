/*
 * Turns the two gateway dialects, gowa and openwa, into one WhatsappMessage form, for pushed
 * webhook events as well as for fetched listings. The readers take JSON leniently: a row without
 * an id or a chat is dropped, and other missing or mistyped members get defaults. The fetch
 * functions send their requests through gowa_request or openwa_request, which first need the
 * device or session id the provider remembers, and pass the reply to the readers. Shared state is
 * touched only by translate_gateway_event, which needs the state lock and records the delivery
 * before it reads the body.
 */
#include "app/whatsapp/messages.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/foundation/json_read.h"
#include "app/foundation/util.h"
#include "app/whatsapp/state.h"

namespace {

using Unexpected = std::unexpected<GatewayError>;
using MK = MediaKind::Kind;

// The result points into s and lives no longer than its text; text of nothing but white space
// gives an empty view.
std::string_view trim_space_view(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal number in s[at, at + n), or -1 when any of it is not a digit.
int digits_at(std::string_view s, size_t at, size_t n) {
  // The caller makes sure that s reaches at + n; the length is not checked here.
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!is_digit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days from 1970-01-01 to the proleptic Gregorian date; linear in d, so day 31 of a short month
// runs on into the next one.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day is the last day of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 1 April gives (153 * 1 + 2) / 5 + 0 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A member of another type counts as missing, while an empty string is returned as a value.
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true or false counts; a number or a string leaves the caller's default in force.
std::optional<bool> bool_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The pointer leads into the given object, so the parsed document must outlive its use.
const Json* object_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// A member that is null counts as absent.
bool present(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

WhatsappMessage make_message(std::string id, std::string chat, std::string sender, std::string text, int64_t date) {
  WhatsappMessage m;
  m.id = std::move(id);
  m.chat = std::move(chat);
  m.sender = std::move(sender);
  m.text = std::move(text);
  m.date = date;
  return m;
}

int64_t now_ms() { return static_cast<int64_t>(now_millis()); }

// gowa's "media_type" of a listing row.
MediaKind gowa_listing_media(const Json& row) {
  const auto type = text_member(row, "media_type");
  // No type means no media, whereas a type not listed below still marks the message as having
  // some.
  if (!type || type->empty()) return {};
  if (*type == "image") return {MK::image};
  if (*type == "video" || *type == "video_note") return {MK::video};
  if (*type == "audio") return {MK::voice};
  if (*type == "sticker") return {MK::sticker};
  if (*type == "document") return {MK::document, std::nullopt, json_text(row, "filename")};
  return {MK::other};
}

void sort_by_date(std::vector<WhatsappMessage>& messages) {
  // Stable, so messages of the same millisecond keep the order in which they were collected;
  // undated listing rows, with date 0, come first.
  std::ranges::stable_sort(messages, {}, &WhatsappMessage::date);
}

std::string chat_messages_path(std::string_view chat) { return "/chat/" + encode_path_segment(chat) + "/messages"; }

}  // namespace

// Gives the id that requests must carry. If none is remembered yet, one status request is made and
// the provider is looked at again, as that request can leave the id there; a status without an id
// is reported as unreachable.
GatewayResult<std::string> remembered_or_status(WhatsappProvider& provider) {
  if (auto id = provider.remembered_id()) return *id;
  auto status = gateway_status(provider);
  if (!status) return Unexpected(status.error());
  if (auto id = provider.remembered_id()) return *id;
  return Unexpected(GatewayError{GatewayError::Kind::unreachable, ""});
}

// Reads a date and time with a zone into milliseconds since 1970, or nothing when any part does
// not fit. Surrounding white space is ignored.
std::optional<int64_t> parse_gateway_time(std::string_view raw) {
  const std::string_view s = trim_space_view(raw);
  // 19 characters of date and time and at least one of zone; all the fixed positions read below
  // rely on this length.
  if (s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const int year = digits_at(s, 0, 4), month = digits_at(s, 5, 2), day = digits_at(s, 8, 2);
  const int hour = digits_at(s, 11, 2), minute = digits_at(s, 14, 2), second = digits_at(s, 17, 2);
  // A digits_at failure of -1 falls out here as well. Day 31 passes for every month and second 60
  // for a leap second; both run on into the following day or minute.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  size_t at = 19;
  int64_t millis = 0;
  if (s[at] == '.') {
    size_t end = at + 1;
    while (end < s.size() && is_digit(s[end])) ++end;
    // A point must be followed by at least one digit.
    if (end == at + 1) return std::nullopt;
    // Pads or cuts the fraction to three digits: ".5" goes 5, 50, 500, and ".123456" gives 123.
    for (size_t i = 0; i < 3; ++i) millis = millis * 10 + (at + 1 + i < end ? s[at + 1 + i] - '0' : 0);
    at = end;
  }
  // May be empty after a fraction, which ends in the rejection below: a time without a zone is not
  // guessed at.
  const std::string_view zone = s.substr(at);
  int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = digits_at(zone, 1, 2), om = digits_at(zone, 4, 2);
    if (oh < 0 || om < 0) return std::nullopt;
    // Seconds the local time is ahead of UTC. It is subtracted below, so 12:00 at +02:00 loses
    // 7200 s and becomes 10:00 UTC.
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return (days * 86400 + hour * 3600 + minute * 60 + second - offset) * 1000 + millis;
}

// Takes seconds as an integer, a fraction or numeric text and gives milliseconds. Zero, negative
// and unreadable values give nothing, so the caller's default date applies; values too large are
// held at the int64_t maximum.
std::optional<int64_t> parse_epoch_seconds(const Json& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Must come before the signed case: is_number_integer is also true for unsigned values, and one
  // above the int64_t range would not survive being read as signed.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v == 0) return std::nullopt;
    // Compared before multiplying, so the product cannot overflow.
    return v > static_cast<uint64_t>(kMax / 1000) ? kMax : static_cast<int64_t>(v) * 1000;
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v <= 0) return std::nullopt;
    return v > kMax / 1000 ? kMax : v * 1000;
  }
  double seconds = 0;
  if (value.is_number_float()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    const std::string text(trim_space_view(value.get_ref<const std::string&>()));
    // A decimal number only: strtod would also take hexadecimal.
    if (text.empty() || text.find_first_of("xX") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    // The whole text must be used up: "12abc" is refused, not read as 12.
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Written as a negation so that NaN, which strtod accepts as text, is refused too.
  if (!(seconds > 0)) return std::nullopt;
  const double ms = seconds * 1000;
  // The literal is 2^63 as a double; converting that or more to int64_t would be undefined.
  // Infinity ends here as well.
  if (ms >= 9.223372036854775807e18) return kMax;
  return static_cast<int64_t>(ms);
}

// Writes UTC to the whole second and drops the milliseconds, always towards the earlier second.
std::string format_gateway_time(int64_t ms) {
  int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;  // towards earlier times
  int64_t days = secs / 86400;
  int64_t rest = secs % 86400;
  // Division truncates towards zero, so times before 1970 need a borrowed day: for -1 ms, secs is
  // -1 and rest becomes 86399 on day -1, giving 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buf;
}

// Unlike the gowa listing, this type list tells audio from voice. Empty and "text" mean no media,
// and an unknown type becomes other. The file name is kept for documents only.
MediaKind media_kind_from_type(std::string_view type, const std::optional<std::string>& file_name) {
  if (type.empty() || type == "text") return {};
  if (type == "image") return {MK::image};
  if (type == "video") return {MK::video};
  if (type == "audio") return {MK::audio};
  if (type == "voice") return {MK::voice};
  if (type == "sticker") return {MK::sticker};
  if (type == "contact") return {MK::contact};
  if (type == "document") return {MK::document, std::nullopt, file_name};
  if (type == "location") return {MK::location};
  return {MK::other};
}

// Cuts at the first '@' and then at the first ':', so "123:4@host" gives "123"; an id with neither
// is returned whole.
std::string jid_user_part(std::string_view id) {
  std::string_view user = id.substr(0, id.find('@'));
  return std::string(user.substr(0, user.find(':')));
}

std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_digit(c)) out += c;
  return out;
}

// Only ids whose domain is exactly kPersonDomain are rewritten; groups, other domains and ids
// without '@' pass unchanged.
std::string to_openwa_chat_id(std::string_view id) {
  const size_t at = id.find('@');
  if (at == std::string_view::npos || id.substr(at + 1) != kPersonDomain) return std::string(id);
  return std::string(id.substr(0, at + 1)) + std::string(kLegacyPersonDomain);
}

bool is_group_chat(std::string_view chat_id) {
  // The size test requires something before the domain and keeps the index of the '@' in range.
  // The '@' itself is checked so that a longer domain with the same ending does not count.
  return chat_id.size() > kGroupDomain.size() && chat_id.ends_with(kGroupDomain) &&
         chat_id[chat_id.size() - kGroupDomain.size() - 1] == '@';
}

// Looks for '@' followed by the digits of the own id. Ids with fewer than 6 digits never match,
// since so short a number could turn up by chance.
bool mentions_me_by_text(std::string_view text, const std::optional<std::string>& me) {
  if (!me) return false;
  const std::string digits = digits_only(jid_user_part(*me));
  if (digits.size() < 6) return false;
  return text.find("@" + digits) != std::string_view::npos;
}

std::optional<WhatsappMessage> gowa_event_message(const Json& event, const std::optional<std::string>& given_me) {
  if (text_member(event, "event") != "message") return std::nullopt;
  const Json* payload = object_member(event, "payload");
  if (!payload) return std::nullopt;
  auto id = json_text(*payload, "id");
  auto chat = json_text(*payload, "chat_id");
  if (!id || !chat) return std::nullopt;
  // Without a sender, the chat itself stands as the sender.
  std::string sender = json_text(*payload, "from").value_or(*chat);
  std::string text = text_member(*payload, "body").value_or("");
  // The id known to the link comes first; the event's device_id serves only while that is unknown.
  const std::optional<std::string> me = given_me ? given_me : json_text(event, "device_id");
  std::optional<int64_t> date;
  // An event without a readable time is dated now; the listing readers use 0 instead.
  if (auto stamp = text_member(*payload, "timestamp")) date = parse_gateway_time(*stamp);
  WhatsappMessage m = make_message(std::move(*id), std::move(*chat), std::move(sender), std::move(text),
                                   date.value_or(now_ms()));
  m.senderName = json_text(*payload, "sender_display_name").or_else([&] { return json_text(*payload, "from_name"); }).value_or("");
  struct Member {
    const char* key;
    MK kind;
  };
  // Order matters: the first member present decides the kind, so an event with both "image" and
  // "document" is an image.
  constexpr Member kMedia[] = {{"image", MK::image},       {"video", MK::video},     {"video_note", MK::video},
                               {"audio", MK::voice},       {"document", MK::document}, {"sticker", MK::sticker},
                               {"location", MK::location}, {"live_location", MK::location}, {"contact", MK::contact},
                               {"contacts_array", MK::contact}, {"poll", MK::other}};
  for (const auto& [key, kind] : kMedia) {
    if (!present(*payload, key)) continue;
    m.media.kind = kind;
    if (kind == MK::document) m.media.name = json_text((*payload)[key], "filename");
    break;
  }
  m.fromMe = bool_member(*payload, "is_from_me").value_or(false);
  // A mention is looked for in groups only.
  m.mentionsMe = is_group_chat(m.chat) && mentions_me_by_text(m.text, me);
  return m;
}

std::optional<WhatsappMessage> openwa_event_message(const Json& event, const std::optional<std::string>& me) {
  const auto name = text_member(event, "event");
  if (name != "message.received" && name != "message.sent") return std::nullopt;
  const Json* data = object_member(event, "data");
  if (!data) return std::nullopt;
  auto id = json_text(*data, "id");
  // The sender's id names the chat when the event has no chatId.
  auto chat = json_text(*data, "chatId").or_else([&] { return json_text(*data, "from"); });
  if (!id || !chat) return std::nullopt;
  const std::string type = text_member(*data, "type").value_or("text");
  // Revoked messages are left out here and in the listing, so they do not show up as new ones.
  if (type == "revoked") return std::nullopt;
  std::string sender =
      json_text(*data, "author").or_else([&] { return json_text(*data, "from"); }).value_or(*chat);
  std::string text = text_member(*data, "body").value_or("");
  std::optional<int64_t> date;
  if (auto it = data->find("timestamp"); it != data->end()) date = parse_epoch_seconds(*it);
  WhatsappMessage m = make_message(std::move(*id), std::move(*chat), std::move(sender), std::move(text),
                                   date.value_or(now_ms()));
  // An explicit flag wins; otherwise the event name tells the direction.
  m.fromMe = bool_member(*data, "fromMe").value_or(name == "message.sent");
  if (const Json* contact = object_member(*data, "contact"))
    m.senderName = json_text(*contact, "name").or_else([&] { return json_text(*contact, "pushName"); }).value_or("");
  const Json* media = object_member(*data, "media");
  m.media = media_kind_from_type(type, media ? json_text(*media, "filename") : std::nullopt);
  const auto is_group = bool_member(*data, "isGroup");
  // The event's own isGroup wins over what the chat id looks like.
  const bool group = is_group ? *is_group : is_group_chat(m.chat);
  if (group && me) {
    const std::string mine = digits_only(jid_user_part(*me));
    if (auto it = data->find("mentionedIds"); it != data->end() && it->is_array()) {
      for (const Json& mentioned : *it) {
        if (!mentioned.is_string()) continue;
        // Compared by the digits of the user part, so the same number matches across different
        // domains and device suffixes.
        const std::string theirs = digits_only(jid_user_part(mentioned.get_ref<const std::string&>()));
        // Without the emptiness test, two ids that have no digits would count as equal.
        if (!theirs.empty() && theirs == mine) {
          m.mentionsMe = true;
          break;
        }
      }
    }
    // Falls back to the text when the list is missing or does not contain the own id.
    if (!m.mentionsMe) m.mentionsMe = mentions_me_by_text(m.text, me);
  }
  return m;
}

std::optional<WhatsappMessage> translate_gateway_event(std::string_view body, uint64_t generation, GatewayKind kind) {
  auto state = whatsapp_state();
  return translate_gateway_event(*state, body, generation, kind);
}

// Needs the state lock held by the caller; the overload above takes it.
std::optional<WhatsappMessage> translate_gateway_event(WhatsappState& state, std::string_view body,
                                                       uint64_t generation, GatewayKind kind) {
  // A delivery for an older link, or after a stop, changes nothing.
  if (state.generation != generation || !state.provider) return std::nullopt;
  // Any delivery proves the gateway reaches the listener, whatever it carries.
  state.lastDelivery = whatsapp_now();
  // Also restores registered after the supervisor has set it back to listening, while lastDelivery
  // holds off the periodic sync.
  state.webhook = WebhookState{WebhookState::Kind::registered};
  const std::optional<std::string> me = state.me;
  const Json event = read_json_or_discarded(body);
  // Too late to undo the two updates above: an unreadable body still counts as a delivery.
  if (event.is_discarded()) return std::nullopt;
  return kind == GatewayKind::gowa ? gowa_event_message(event, me) : openwa_event_message(event, me);
}

std::optional<GatewayChat> read_gowa_chat(const Json& row) {
  auto jid = json_text(row, "jid");
  if (!jid) return std::nullopt;
  // The time stays 0 when it is missing or unreadable, and fetch_recent_messages then skips the
  // chat for any since_ms of 0 or more.
  GatewayChat chat{std::move(*jid), text_member(row, "name").value_or(""), 0};
  if (auto stamp = text_member(row, "last_message_time")) chat.lastMessageTime = parse_gateway_time(*stamp).value_or(0);
  return chat;
}

// Reads results.data. A body of another shape gives an empty list, not an error, and a row without
// a jid is skipped.
std::vector<GatewayChat> read_gowa_chats(std::string_view body) {
  std::vector<GatewayChat> out;
  const Json doc = read_json_or_discarded(body);
  const Json* results = object_member(doc, "results");
  if (!results) return out;
  const auto data = results->find("data");
  if (data == results->end() || !data->is_array()) return out;
  for (const Json& row : *data)
    if (auto chat = read_gowa_chat(row)) out.push_back(std::move(*chat));
  return out;
}

// Reads one listing row. The id and the chat must be strings; chat_name is applied to group chats
// only.
std::optional<WhatsappMessage> read_gowa_message_row(const Json& row, const std::optional<std::string>& chat_name,
                                                     const std::optional<std::string>& me) {
  auto id = text_member(row, "id");
  auto chat = text_member(row, "chat_jid");
  if (!id || !chat) return std::nullopt;
  std::string sender = text_member(row, "sender_jid").value_or(*chat);
  std::optional<int64_t> date;
  if (auto stamp = text_member(row, "timestamp")) date = parse_gateway_time(*stamp);
  // An unreadable time gives date 0, so an old row is not mistaken for a message that has just
  // arrived.
  WhatsappMessage m = make_message(std::move(*id), std::move(*chat), std::move(sender),
                                   text_member(row, "content").value_or(""), date.value_or(0));
  m.senderName = json_text(row, "sender_display_name").value_or("");
  m.media = gowa_listing_media(row);
  m.fromMe = bool_member(row, "is_from_me").value_or(false);
  if (is_group_chat(m.chat)) {
    m.chatName = chat_name;
    m.mentionsMe = mentions_me_by_text(m.text, me);
  }
  return m;
}

std::vector<WhatsappMessage> read_gowa_chat_messages(std::string_view body, const std::optional<std::string>& me) {
  std::vector<WhatsappMessage> out;
  const Json doc = read_json_or_discarded(body);
  const Json* results = object_member(doc, "results");
  if (!results) return out;
  std::optional<std::string> chat_name;
  // One name for the whole reply, handed to each row below.
  if (const Json* info = object_member(*results, "chat_info")) chat_name = json_text(*info, "name");
  const auto data = results->find("data");
  if (data == results->end() || !data->is_array()) return out;
  for (const Json& row : *data)
    if (auto m = read_gowa_message_row(row, chat_name, me)) out.push_back(std::move(*m));
  return out;
}

std::optional<std::string> read_gowa_send_reply(std::string_view body) {
  const Json doc = read_json_or_discarded(body);
  const Json* results = object_member(doc, "results");
  return results ? json_text(*results, "message_id") : std::nullopt;
}

std::optional<WhatsappMessage> read_openwa_message_row(const Json& row, const std::optional<std::string>& me) {
  if (!row.is_object()) return std::nullopt;
  // Prefers waMessageId and takes the row's own id only when that is missing.
  auto id = json_text(row, "waMessageId").or_else([&] { return json_text(row, "id"); });
  auto chat = json_text(row, "chatId");
  if (!id || !chat) return std::nullopt;
  const std::string type = text_member(row, "type").value_or("text");
  if (type == "revoked") return std::nullopt;
  std::string sender = json_text(row, "author").or_else([&] { return json_text(row, "from"); }).value_or(*chat);
  std::optional<int64_t> date;
  if (auto it = row.find("timestamp"); it != row.end()) date = parse_epoch_seconds(*it);
  WhatsappMessage m = make_message(std::move(*id), std::move(*chat), std::move(sender),
                                   text_member(row, "body").value_or(""), date.value_or(0));
  const Json* metadata = object_member(row, "metadata");
  const Json* media = metadata ? object_member(*metadata, "media") : nullptr;
  m.media = media_kind_from_type(type, media ? json_text(*media, "filename") : std::nullopt);
  // A row without a direction counts as received.
  m.fromMe = text_member(row, "direction") == "outgoing";
  m.chatName = json_text(row, "chatName");
  m.mentionsMe = is_group_chat(m.chat) && mentions_me_by_text(m.text, me);
  return m;
}

std::vector<WhatsappMessage> read_openwa_messages(std::string_view body, const std::optional<std::string>& me) {
  std::vector<WhatsappMessage> out;
  const Json doc = read_json_or_discarded(body);
  if (!doc.is_object()) return out;
  const auto rows = doc.find("messages");
  if (rows == doc.end() || !rows->is_array()) return out;
  for (const Json& row : *rows)
    if (auto m = read_openwa_message_row(row, me)) out.push_back(std::move(*m));
  return out;
}

// Sends a request for the remembered device and returns the body. Failure can come from finding
// the device, from the transport or from an error in the reply itself, and each is passed on as a
// GatewayError.
GatewayResult<std::string> gowa_request(WhatsappProvider& provider, GatewayRequest request) {
  auto device = remembered_or_status(provider);
  if (!device) return Unexpected(device.error());
  request.query.emplace_back("device_id", *device);
  // Replaces whatever timeout the caller has set.
  request.timeout = std::chrono::seconds(10);
  auto reply = gateway_request(provider, request);
  if (!reply) return Unexpected(reply.error());
  if (auto error = gowa_reply_error(reply->body, reply->status)) return Unexpected(*error);
  // The explicit move avoids copying the body, since a member of a local object is not moved on
  // its own.
  return std::move(reply->body);
}

GatewayResult<std::string> openwa_request(WhatsappProvider& provider, GatewayRequest request) {
  auto session = remembered_or_status(provider);
  if (!session) return Unexpected(session.error());
  // The caller gives the path below the session, with its leading slash: "/messages" becomes
  // "/api/sessions/<id>/messages".
  request.path = "/api/sessions/" + encode_path_segment(*session) + request.path;
  request.timeout = std::chrono::seconds(10);
  auto reply = gateway_request(provider, request);
  if (!reply) return Unexpected(reply.error());
  if (auto error = openwa_reply_error(reply->body, reply->status)) return Unexpected(*error);
  return std::move(reply->body);
}

// Collects messages since the given millisecond, oldest first. openwa answers with one request for
// all chats; gowa needs the chat list and then one request for each chat with something newer.
GatewayResult<std::vector<WhatsappMessage>> fetch_recent_messages(WhatsappProvider& provider, int64_t since_ms,
                                                                  const std::optional<std::string>& me) {
  std::vector<WhatsappMessage> out;
  if (provider.kind() == GatewayKind::openwa) {
    auto body = openwa_request(provider, {.path = "/messages",
                                          .query = {{"since", std::to_string(since_ms)},
                                                    {"limit", "50"},
                                                    {"inlineMedia", "false"}}});
    if (!body) return Unexpected(body.error());
    out = read_openwa_messages(*body, me);
    sort_by_date(out);
    return out;
  }
  auto list = gowa_request(provider, {.path = "/chats", .query = {{"limit", "20"}}});
  if (!list) return Unexpected(list.error());
  std::vector<GatewayChat> chats = read_gowa_chats(*list);
  // Bounds the number of requests that follow, as each remaining chat can cost one.
  if (chats.size() > kSyncChats) chats.resize(kSyncChats);
  // Whole seconds only, so the gateway is asked from up to 999 ms earlier: 1,700,000,000,999
  // becomes 2023-11-14T22:13:20Z.
  const std::string start_time = format_gateway_time(since_ms);
  for (const GatewayChat& chat : chats) {
    // Spares the request for chats with no news; a last message exactly at since_ms does not count
    // as news.
    if (chat.lastMessageTime <= since_ms) continue;
    auto body = gowa_request(provider, {.path = chat_messages_path(chat.jid),
                                        .query = {{"limit", "10"}, {"start_time", start_time}}});
    // One failing chat fails the whole fetch, and the messages gathered so far are dropped.
    if (!body) return Unexpected(body.error());
    for (WhatsappMessage& m : read_gowa_chat_messages(*body, me)) {
      // The name from the chat list fills in when the reply carried none.
      if (!m.chatName && is_group_chat(m.chat) && !chat.name.empty()) m.chatName = chat.name;
      out.push_back(std::move(m));
    }
  }
  // The messages were gathered chat by chat, so only this sort puts them in one order of time.
  sort_by_date(out);
  return out;
}

// Up to 10 messages of one chat, with no lower time limit. They stay in the gateway's order,
// unlike those of fetch_recent_messages.
GatewayResult<std::vector<WhatsappMessage>> fetch_chat_messages(WhatsappProvider& provider, std::string_view chat,
                                                                const std::optional<std::string>& me) {
  if (provider.kind() == GatewayKind::openwa) {
    auto body = openwa_request(provider, {.path = "/messages",
                                          .query = {{"chatId", to_openwa_chat_id(chat)},
                                                    {"limit", "10"},
                                                    {"inlineMedia", "false"}}});
    if (!body) return Unexpected(body.error());
    return read_openwa_messages(*body, me);
  }
  auto body = gowa_request(provider, {.path = chat_messages_path(chat), .query = {{"limit", "10"}}});
  if (!body) return Unexpected(body.error());
  return read_gowa_chat_messages(*body, me);
}
