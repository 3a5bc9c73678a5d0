/*
 * Turns the locked WhatsApp state into two value snapshots, one for each page, and those into JSON
 * for the event emitter. The builders copy what they need while the caller holds the lock; the
 * JSON functions work from these copies alone, so they can run after it is released.
 * publish_whatsapp ties the two halves together: check for an emitter, lock, build both views,
 * unlock, serialise, send. Pill notices take a shorter path that reads no state.
 */
#include "app/whatsapp/views.h"

#include "app/foundation/events.h"
#include "app/foundation/util.h"
#include "app/whatsapp/process.h"

namespace {

constexpr const char* kIsland = "island";
constexpr const char* kSettings = "settings";

// The switch has no default, so a compiler with switch warnings on can point out a kind added
// without a name. The return after it covers a value outside the enumerators.
const char* media_name(MediaKind::Kind kind) {
  using K = MediaKind::Kind;
  switch (kind) {
    case K::none: return "none";
    case K::image: return "image";
    case K::video: return "video";
    case K::audio: return "audio";
    case K::voice: return "voice";
    case K::document: return "document";
    case K::sticker: return "sticker";
    case K::location: return "location";
    case K::contact: return "contact";
    case K::other: return "other";
  }
  return "other";
}

const char* link_name(LinkState::Kind kind) {
  using K = LinkState::Kind;
  switch (kind) {
    case K::off: return "off";
    case K::badUrl: return "badUrl";
    case K::connecting: return "connecting";
    case K::needsQr: return "needsQr";
    case K::connected: return "connected";
    case K::unreachable: return "unreachable";
    case K::unauthorized: return "unauthorized";
    case K::failed: return "failed";
  }
  return "off";
}

// The name and the extra detail are chosen separately: send_error_json compares the code itself,
// so a value that only falls through to "refused" here carries no detail.
const char* send_error_name(SendError::Code code) {
  using C = SendError::Code;
  switch (code) {
    case C::tooLong: return "tooLong";
    case C::tooFast: return "tooFast";
    case C::unreachable: return "unreachable";
    case C::unauthorized: return "unauthorized";
    case C::needsQr: return "needsQr";
    case C::refused: return "refused";
  }
  return "refused";
}

// Keeps an unknown value apart from zero: an empty optional becomes null, while a stored 0 stays
// the number 0.
Json optional_u32(const std::optional<uint32_t>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

WhatsappIslandView island_view(const WhatsappState& state) {
  WhatsappIslandView view;
  view.on = state.provider != nullptr;
  view.link = state.link;
  const IngestFilter filter = ingest_filter(state);
  const auto shown = visible_conversations(state.store, filter);
  view.conversations.reserve(shown.size());
  // The pointers lead into the store, so each conversation is copied while the lock is still held.
  // Unread is summed over the same list: with 3 and 2 unread in two shown chats and 4 in an
  // ignored one, the total is 5.
  for (const Conversation* c : shown) {
    view.conversations.push_back(*c);
    view.unread += c->unread;
  }
  view.sending = state.sending;
  view.sendError = state.sendError;
  view.down = state.down;
  return view;
}

WhatsappSettingsView settings_view(const WhatsappState& state) {
  WhatsappSettingsView view;
  view.prefs = state.prefs;
  view.url = state.url;
  // Only the exact text "openwa" selects port 2785; every other gateway value, an empty one
  // included, gets port 3000.
  view.defaultUrl = state.prefs.gateway == "openwa" ? "http://127.0.0.1:2785" : "http://127.0.0.1:3000";
  view.hasCredential = state.hasCredential;
  view.link = state.link;
  view.webhook = state.webhook;
  view.qr = state.qr;
  if (state.me) view.me = jid_display_name(*state.me);
  view.install = state.install;
  // A path of nothing but whitespace trims to empty and counts as not installed, without asking
  // about the program. The check is made anew for each view, with the caller's lock held.
  const std::string program = trim_space(state.prefs.gowaPath);
  view.installed = !program.empty() && is_runnable_exe(program);
  view.gowaDir = gateway_dir().string();
  view.pillActive = state.integrationActive;
  for (const std::string& id : state.prefs.ignored) {
    // A lookup that adds nothing to the store. An ignored chat with no stored conversation is
    // still listed, under a name made from its id; a stored one uses its name as it is, even if
    // that is empty.
    auto found = state.store.conversations.find(id);
    view.ignored.push_back({id, found != state.store.conversations.end() ? found->second.name : jid_display_name(id)});
  }
  return view;
}

Json media_json(const MediaKind& media) {
  Json out = Json::object();
  out["kind"] = media_name(media.kind);
  // For audio and voice the key is present even when the length is unknown, then as null; other
  // kinds have no such key.
  if (media.kind == MediaKind::Kind::audio || media.kind == MediaKind::Kind::voice)
    out["seconds"] = optional_u32(media.seconds);
  if (media.kind == MediaKind::Kind::document) out["name"] = text_or_null(media.name);
  return out;
}

Json message_json(const WhatsappMessage& m) {
  Json out = Json::object();
  out["id"] = m.id;
  out["chat"] = m.chat;
  out["sender"] = m.sender;
  out["senderName"] = m.senderName;
  out["text"] = m.text;
  out["media"] = media_json(m.media);
  out["date"] = m.date;
  out["fromMe"] = m.fromMe;
  out["mentionsMe"] = m.mentionsMe;
  return out;
}

Json conversation_json(const Conversation& c) {
  Json out = Json::object();
  out["id"] = c.id;
  out["name"] = c.name;
  out["isGroup"] = c.isGroup;
  Json messages = Json::array();
  for (const WhatsappMessage& m : c.messages) messages.push_back(message_json(m));
  out["messages"] = std::move(messages);
  out["unread"] = c.unread;
  out["lastActivity"] = c.lastActivity;
  return out;
}

Json link_state_json(const LinkState& link) {
  Json out = Json::object();
  out["state"] = link_name(link.kind);
  // The detail goes out for a failed link only, so text left in the field under another state does
  // not reach the page.
  if (link.kind == LinkState::Kind::failed) out["detail"] = link.detail;
  return out;
}

// Detail and port each belong to one state and are left out of the rest. There is no fallback name
// here: a kind outside the enumerators would give an empty object.
Json webhook_state_json(const WebhookState& webhook) {
  using K = WebhookState::Kind;
  Json out = Json::object();
  switch (webhook.kind) {
    case K::off: out["state"] = "off"; break;
    case K::listening: out["state"] = "listening"; break;
    case K::registered: out["state"] = "registered"; break;
    case K::refused:
      out["state"] = "refused";
      out["detail"] = webhook.detail;
      break;
    case K::portBusy:
      out["state"] = "portBusy";
      out["port"] = webhook.port;
      break;
  }
  return out;
}

Json install_step_json(const InstallStep& step) {
  using K = InstallStep::Kind;
  Json out = Json::object();
  switch (step.kind) {
    case K::idle: out["step"] = "idle"; break;
    case K::checking: out["step"] = "checking"; break;
    case K::downloading:
      out["step"] = "downloading";
      out["megabytes"] = step.megabytes;
      break;
    case K::verifying: out["step"] = "verifying"; break;
    case K::installing: out["step"] = "installing"; break;
    case K::done:
      out["step"] = "done";
      // The same text field serves two steps: it is sent as the version when done and as the
      // reason when failed.
      out["version"] = step.text;
      break;
    case K::failed:
      out["step"] = "failed";
      out["reason"] = step.text;
      break;
  }
  return out;
}

Json send_error_json(const SendError& error) {
  Json out = Json::object();
  out["code"] = send_error_name(error.code);
  if (error.code == SendError::Code::refused) out["detail"] = error.detail;
  return out;
}

Json island_view_json(const WhatsappIslandView& view) {
  Json out = Json::object();
  out["on"] = view.on;
  out["link"] = link_state_json(view.link);
  Json conversations = Json::array();
  for (const Conversation& c : view.conversations) conversations.push_back(conversation_json(c));
  out["conversations"] = std::move(conversations);
  out["unread"] = view.unread;
  out["sending"] = view.sending;
  // The key is there in either case; null tells the page there is no error to show, so an earlier
  // one clears with the next view.
  out["sendError"] = view.sendError ? send_error_json(*view.sendError) : Json(nullptr);
  out["down"] = view.down;
  return out;
}

Json settings_view_json(const WhatsappSettingsView& view) {
  Json out = Json::object();
  out["prefs"] = whatsapp_prefs_json(view.prefs);
  out["url"] = view.url;
  out["defaultUrl"] = view.defaultUrl;
  out["hasCredential"] = view.hasCredential;
  out["link"] = link_state_json(view.link);
  out["webhook"] = webhook_state_json(view.webhook);
  out["qr"] = text_or_null(view.qr);
  out["me"] = text_or_null(view.me);
  out["install"] = install_step_json(view.install);
  out["installed"] = view.installed;
  out["gowaDir"] = view.gowaDir;
  out["pillActive"] = view.pillActive;
  Json ignored = Json::array();
  for (const IgnoredChat& chat : view.ignored) ignored.push_back(Json{{"id", chat.id}, {"name", chat.name}});
  out["ignored"] = std::move(ignored);
  return out;
}

Json pill_event_json(const WhatsappPillEvent& event) {
  Json out = Json::object();
  switch (event.kind) {
    case WhatsappPillEvent::Kind::message:
      out["kind"] = "message";
      out["name"] = event.name;
      break;
    case WhatsappPillEvent::Kind::read: out["kind"] = "read"; break;
    case WhatsappPillEvent::Kind::reset: out["kind"] = "reset"; break;
  }
  return out;
}

void publish_whatsapp() {
  // Until the window shell is up nothing can be shown: no lock taken, no view built.
  if (!event_emitter_installed()) return;
  const auto emitter = event_emitter();
  Json island;
  Json settings;
  {
    auto state = whatsapp_state();
    // Both views come from one hold of the lock, so the two pages are told about the same moment
    // of the state.
    const WhatsappIslandView a = island_view(*state);
    const WhatsappSettingsView b = settings_view(*state);
    // From here on only the local copies are used. Unlocking before the JSON is built keeps that
    // work, which grows with the stored messages, from holding up other users of the state.
    state.unlock();
    island = island_view_json(a);
    settings = settings_view_json(b);
  }
  emitter->emit_to(kIsland, "whatsapp", island);
  emitter->emit_to(kSettings, "whatsapp-settings", settings);
}

void publish_whatsapp_pill(WhatsappPillEvent event) {
  // Without an emitter the notice is dropped, not kept for later.
  if (!event_emitter_installed()) return;
  event_emitter()->emit_to(kIsland, "whatsapp-pill", pill_event_json(event));
}
