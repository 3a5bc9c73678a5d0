#pragma once
// What the pages receive: the island's view of the conversations, the hub's view of the link set-up,
// and the pill's small notices. Built whole from the state each time; every publish sends the whole
// view, as compact JSON objects whose keys keep the order below.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/foundation/json.h"
#include "app/whatsapp/state.h"

// "whatsapp" to the island.
struct WhatsappIslandView {
  bool on = false;  // the link runs
  LinkState link;
  std::vector<Conversation> conversations;  // visible_conversations, in their order
  uint32_t unread = 0;                      // over exactly those
  bool sending = false;
  std::optional<SendError> sendError;
  bool down = false;
};

struct IgnoredChat {
  std::string id;
  std::string name;  // the stored conversation's name, else jid_display_name
};

// "whatsapp-settings" to the hub. The gateway credential is never part of it.
struct WhatsappSettingsView {
  WhatsappPrefs prefs;
  std::string url;
  std::string defaultUrl;
  bool hasCredential = false;
  LinkState link;
  WebhookState webhook;
  std::optional<std::string> qr;
  std::optional<std::string> me;  // jid_display_name of the own id
  InstallStep install;
  bool installed = false;  // gowaPath names a program we can run
  std::string gowaDir;
  bool pillActive = false;
  std::vector<IgnoredChat> ignored;
};

// "whatsapp-pill" to the island.
struct WhatsappPillEvent {
  enum class Kind { message, read, reset };
  Kind kind = Kind::message;
  std::string name;  // message: the conversation that caused it
};

// Both read the state, locked by the caller.
WhatsappIslandView island_view(const WhatsappState& state);
WhatsappSettingsView settings_view(const WhatsappState& state);

Json media_json(const MediaKind& media);
Json message_json(const WhatsappMessage& message);
Json conversation_json(const Conversation& conversation);
Json link_state_json(const LinkState& link);
Json webhook_state_json(const WebhookState& webhook);
Json install_step_json(const InstallStep& step);
Json send_error_json(const SendError& error);
Json island_view_json(const WhatsappIslandView& view);
Json settings_view_json(const WhatsappSettingsView& view);
Json pill_event_json(const WhatsappPillEvent& event);

// Both views, built under the lock and sent after it is released; must not be called with the
// lock held. Nothing goes out before the window shell has installed its emitter.
void publish_whatsapp();
// Takes no lock (whatsapp_open and whatsapp_send call it while holding it).
void publish_whatsapp_pill(WhatsappPillEvent event);
