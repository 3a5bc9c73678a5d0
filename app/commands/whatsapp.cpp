// The WhatsApp page commands. The command table guards each one by window and reads its arguments;
// the bodies here read and change the WhatsApp state only under its lock, never hold it across a
// gateway request, and publish the views after releasing it.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/flow/text.h"
#include "app/foundation/runtime.h"
#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/whatsapp/gateway.h"
#include "app/whatsapp/installer.h"
#include "app/whatsapp/link.h"
#include "app/whatsapp/messages.h"
#include "app/whatsapp/state.h"
#include "app/whatsapp/store.h"
#include "app/whatsapp/views.h"

namespace {

constexpr size_t kMaxGatewayUrlBytes = 512;
constexpr size_t kMaxCredentialBytes = 1024;
// A path the system could open at all: PATH_MAX.
constexpr size_t kMaxGowaPathBytes = 4096;

constexpr size_t kMaxSendChars = 4096;
constexpr size_t kSendLimit = 6;
constexpr std::chrono::seconds kSendWindow{60};

SendError send_error_of(const GatewayError& error) {
  switch (error.kind) {
    case GatewayError::Kind::unreachable: return {SendError::Code::unreachable, ""};
    case GatewayError::Kind::unauthorized: return {SendError::Code::unauthorized, ""};
    case GatewayError::Kind::needsQr: return {SendError::Code::needsQr, ""};
    case GatewayError::Kind::refused: break;
  }
  return {SendError::Code::refused, error.detail};
}

// One request in the gateway's dialect; the message id of its reply when it gave one.
GatewayResult<std::optional<std::string>> post_message(WhatsappProvider& provider, const std::string& chat,
                                                       const std::string& text) {
  if (provider.kind() == GatewayKind::openwa) {
    Json body = Json::object();
    body["chatId"] = to_openwa_chat_id(chat);
    body["text"] = text;
    auto reply = openwa_request(provider, {.method = "POST", .path = "/messages/send-text", .body = std::move(body)});
    if (!reply) return std::unexpected(reply.error());
    const Json doc = Json::parse(*reply, nullptr, false);
    // An empty id is still the gateway's id.
    if (doc.is_object())
      if (auto id = doc.find("messageId"); id != doc.end() && id->is_string()) return id->get<std::string>();
    return std::nullopt;
  }
  Json body = Json::object();
  body["phone"] = chat;
  body["message"] = text;
  auto reply = gowa_request(provider, {.method = "POST", .path = "/send/message", .body = std::move(body)});
  if (!reply) return std::unexpected(reply.error());
  return read_gowa_send_reply(*reply);
}

// whatsapp_send: true when the gateway accepted the message. Refusals before the request answer
// false; those the user can act on (too long, too fast) and gateway errors set the send error.
bool send_whatsapp_message(std::string_view chat, std::string_view typed) {
  const std::string chat_id = normalize_jid(chat);
  auto state = whatsapp_state();
  if (!state->provider || state->sending) return false;
  const std::string text = trim_white_space(typed);
  if (text.empty()) return false;
  if (to_u32(text).size() > kMaxSendChars) {
    state->sendError = SendError{SendError::Code::tooLong, ""};
    state.unlock();
    publish_whatsapp();
    return false;
  }
  if (!state->store.conversations.contains(chat_id)) return false;
  const SteadyTime now = whatsapp_now();
  while (!state->sendTimes.empty() && now - state->sendTimes.front() > kSendWindow) state->sendTimes.pop_front();
  if (state->sendTimes.size() >= kSendLimit) {
    state->sendError = SendError{SendError::Code::tooFast, ""};
    state.unlock();
    publish_whatsapp();
    return false;
  }
  state->sendTimes.push_back(now);
  state->sending = true;
  state->sendError.reset();
  const uint64_t generation = state->generation;
  const std::shared_ptr<WhatsappProvider> provider = state->provider;
  const std::optional<std::string> me = state->me;
  state.unlock();
  publish_whatsapp();

  auto sent = post_message(*provider, chat_id, text);

  state = whatsapp_state();
  // A stop or a new start meanwhile: the result no longer belongs to the running link.
  if (state->generation != generation) return sent.has_value();
  state->sending = false;
  if (!sent) {
    state->sendError = send_error_of(sent.error());
    state.unlock();
    publish_whatsapp();
    return false;
  }
  const int64_t now_ms = static_cast<int64_t>(now_millis());
  WhatsappMessage message;
  message.id = sent->value_or("bravik-" + std::to_string(now_ms) + "-" +
                              std::to_string(state->store.conversations.size()));
  message.chat = chat_id;
  message.sender = me.value_or("");
  message.text = text;
  if (auto found = state->store.conversations.find(chat_id); found != state->store.conversations.end())
    message.chatName = found->second.name;
  message.date = now_ms;
  message.fromMe = true;
  ingest_message(state->store, std::move(message), ingest_filter(*state), IngestMode::live,
                 state->openChat.value_or(""));
  std::optional<std::string> newest_incoming;
  if (auto found = state->store.conversations.find(chat_id); found != state->store.conversations.end()) {
    const auto& messages = found->second.messages;
    for (auto m = messages.rbegin(); m != messages.rend(); ++m)
      if (!m->fromMe) {
        newest_incoming = m->id;
        break;
      }
  }
  if (total_unread(state->store, ingest_filter(*state)) == 0)
    publish_whatsapp_pill({WhatsappPillEvent::Kind::read, {}});
  state.unlock();
  publish_whatsapp();
  (void)mark_chat_read(*provider, chat_id, newest_incoming);
  return true;
}

// A chat id from what the user typed: an id holding "@" as it is, otherwise the digits of a phone
// number as a personal chat. Normalised; the error says it is neither.
std::expected<std::string, std::string> ignored_chat_id(std::string_view typed) {
  const std::string text = trim_white_space(typed);
  if (text.find('@') != std::string::npos) {
    const std::u32string chars = to_u32(text);
    const bool spaced = std::ranges::any_of(chars, [](char32_t ch) { return is_white_space(ch); });
    if (text.size() < 4 || spaced) return std::unexpected("not a chat");
    return normalize_jid(text);
  }
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.empty()) return std::unexpected("not a chat");
  return normalize_jid(digits + "@" + std::string(kPersonDomain));
}

// The preferences take `next` only once whatsapp.json holds it: a save that failed answers its
// error and leaves both the file and the preferences in force as they were.
std::expected<void, std::string> save_prefs_or_keep(WhatsappState& state, WhatsappPrefs next) {
  if (auto saved = save_whatsapp_prefs(next); !saved) return std::unexpected("could not save whatsapp.json: " + saved.error());
  state.prefs = std::move(next);
  return {};
}

std::expected<void, std::string> ignore_chat(std::string_view typed) {
  auto id = ignored_chat_id(typed);
  if (!id) return std::unexpected(id.error());
  {
    auto state = whatsapp_state();
    WhatsappPrefs prefs = state->prefs;
    // A full list takes no newcomer: cleaning would drop one ignore while the reply said it was kept.
    if (prefs.ignored.size() >= kMaxIgnored && std::ranges::find(prefs.ignored, *id) == prefs.ignored.end())
      return std::unexpected("the ignore list is full");
    prefs.ignored.push_back(*id);
    if (auto saved = save_prefs_or_keep(*state, normalize_whatsapp_prefs(std::move(prefs))); !saved) return saved;
    remove_conversation(state->store, *id);
    if (state->openChat == *id) state->openChat.reset();
  }
  publish_whatsapp();
  return {};
}

std::expected<void, std::string> unignore_chat(const std::string& id) {
  {
    auto state = whatsapp_state();
    WhatsappPrefs prefs = state->prefs;
    std::erase(prefs.ignored, id);
    if (auto saved = save_prefs_or_keep(*state, std::move(prefs)); !saved) return saved;
  }
  publish_whatsapp();
  return {};
}

std::expected<void, std::string> set_options(bool enabled, bool mute_groups, bool mark_read_on_open) {
  bool changed = false;
  {
    auto state = whatsapp_state();
    WhatsappPrefs prefs = state->prefs;
    changed = prefs.enabled != enabled;
    prefs.enabled = enabled;
    prefs.muteGroups = mute_groups;
    prefs.markReadOnOpen = mark_read_on_open;
    if (auto saved = save_prefs_or_keep(*state, std::move(prefs)); !saved) return saved;
  }
  if (changed) {
    restart_whatsapp();
    return {};
  }
  publish_whatsapp();
  return {};
}

struct GatewayForm {
  std::string gateway;
  std::string url;
  std::optional<std::string> credential;  // absent: the stored one stays
  uint16_t port = 0;
  bool autoStart = false;
  std::string gowaPath;
};

std::expected<void, std::string> save_whatsapp_gateway(std::string_view window, const GatewayForm& form) {
  if (window != "settings") return std::unexpected("not from this window");
  const std::string url = trim_white_space(form.url);
  if (url.size() > kMaxGatewayUrlBytes) return std::unexpected("too long");
  if (form.credential && form.credential->size() > kMaxCredentialBytes) return std::unexpected("too long");
  if (form.gowaPath.size() > kMaxGowaPathBytes)
    return std::unexpected("the gateway program's path is too long (at most " + std::to_string(kMaxGowaPathBytes) +
                           " bytes)");
  if (auto stored = set_link_secret("whatsapp-url", url); !stored) return std::unexpected(stored.error());
  std::optional<std::string> credential;
  if (form.credential) {
    credential = trim_white_space(*form.credential);
    if (auto stored = set_link_secret("whatsapp-api-key", *credential); !stored) return std::unexpected(stored.error());
  }
  {
    auto state = whatsapp_state();
    state->url = url;
    if (credential) state->hasCredential = !credential->empty();
    WhatsappPrefs prefs = state->prefs;
    prefs.gateway = form.gateway;
    prefs.gowaPath = form.gowaPath;
    prefs.autoStart = form.autoStart;
    // A port the listener may not bind (below 1024) keeps the current one.
    if (form.port >= 1024) prefs.port = form.port;
    if (auto saved = save_prefs_or_keep(*state, normalize_whatsapp_prefs(std::move(prefs))); !saved) return saved;
  }
  restart_whatsapp();
  return {};
}

}  // namespace

void register_whatsapp_commands(Dispatcher& d) {
  d.register_command("whatsapp_island", [](Command& c) {
    auto state = whatsapp_state();
    const WhatsappIslandView view = island_view(*state);
    state.unlock();
    c.reply.ok(island_view_json(view));
  });
  d.register_command("whatsapp_settings", [](Command& c) {
    auto state = whatsapp_state();
    const WhatsappSettingsView view = settings_view(*state);
    state.unlock();
    c.reply.ok(settings_view_json(view));
  });
  d.register_command("whatsapp_open", [](Command& c) {
    auto state = whatsapp_state();
    state->sendError.reset();
    // Releases the lock; while the link runs it publishes and starts the message fetch.
    open_conversation(state, c.args.text("chat"));
    c.reply.ok();
  });
  d.register_command("whatsapp_close", [](Command& c) {
    auto state = whatsapp_state();
    if (state->openChat && *state->openChat == normalize_jid(c.args.text("chat"))) state->openChat.reset();
    state.unlock();
    c.reply.ok();
  });
  // The gateway client blocks: the send runs on the blocking pool and answers when it is done.
  d.register_command("whatsapp_send", [](Command& c) {
    asio::post(c.dispatcher->runtime().blocking(), [reply = c.reply, chat = c.args.text("chat"),
                                                    text = c.args.text("text")] {
      reply.ok(send_whatsapp_message(chat, text));
    });
  });
  d.register_command("whatsapp_ignore", [](Command& c) {
    auto done = ignore_chat(c.args.text("chat"));
    if (!done) return c.reply.fail(done.error());
    c.reply.ok();
  });
  d.register_command("whatsapp_unignore", [](Command& c) {
    auto done = unignore_chat(c.args.text("chat"));
    if (!done) return c.reply.fail(done.error());
    c.reply.ok();
  });
  d.register_command("whatsapp_set_options", [](Command& c) {
    auto done = set_options(c.args.boolean("enabled"), c.args.boolean("muteGroups"), c.args.boolean("markReadOnOpen"));
    if (!done) return c.reply.fail(done.error());
    c.reply.ok();
  });
  d.register_command("whatsapp_save_gateway", [](Command& c) {
    const GatewayForm form{c.args.text("gateway"),  c.args.text("url"),        c.args.optional_text("credential"),
                           c.args.u16("port"),      c.args.boolean("autoStart"), c.args.text("gowaPath")};
    auto saved = save_whatsapp_gateway(c.window, form);
    if (!saved) return c.reply.fail(saved.error());
    c.reply.ok();
  });
  // The status check may wait for a gateway that is just starting: it goes to the blocking pool.
  d.register_command("whatsapp_test", [](Command& c) {
    asio::post(async_runtime().blocking(), [reply = c.reply] { reply.ok(test_gateway()); });
  });
  // Starts the gateway installer unless one runs; the settings page follows it through the views.
  d.register_command("whatsapp_install", [](Command& c) {
    request_gateway_install();
    c.reply.ok();
  });
}
