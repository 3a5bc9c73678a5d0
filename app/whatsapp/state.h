#pragma once
// The process-wide WhatsApp record. One lock guards all of it; it is held only for short sections
// that wait neither on the network nor on another task: a task copies what it needs (the provider,
// `me`, the generation), releases the lock, does its network work, takes the lock again and drops
// its result when the generation changed meanwhile (a stop or a new start happened).
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "app/whatsapp/prefs.h"
#include "app/whatsapp/store.h"

class WhatsappProvider;
class WebhookListener;

// How far the connection to the gateway has come.
struct LinkState {
  enum class Kind { off, badUrl, connecting, needsQr, connected, unreachable, unauthorized, failed };
  Kind kind = Kind::off;
  std::string detail;  // failed: the gateway's refusal
  bool operator==(const LinkState&) const = default;
};

// The loopback webhook.
struct WebhookState {
  enum class Kind { off, listening, registered, refused, portBusy };
  Kind kind = Kind::off;
  std::string detail;  // refused: the gateway's refusal
  uint16_t port = 0;   // portBusy: the port that could not be bound
  bool operator==(const WebhookState&) const = default;
};

// Progress of the gateway installer.
struct InstallStep {
  enum class Kind { idle, checking, downloading, verifying, installing, done, failed };
  Kind kind = Kind::idle;
  uint64_t megabytes = 0;  // downloading
  std::string text;        // done: the installed version; failed: the reason
  bool operator==(const InstallStep&) const = default;
};

// Why the last send failed.
struct SendError {
  enum class Code { tooLong, tooFast, unreachable, unauthorized, needsQr, refused };
  Code code = Code::refused;
  std::string detail;  // refused: the gateway's refusal
  bool operator==(const SendError&) const = default;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// The clock of every WhatsApp schedule (QR freshness, deliveries, pauses between supervisor ticks,
// the gateway's restart limit): the steady clock, unless a test put its own in place.
SteadyTime whatsapp_now();
using WhatsappClock = SteadyTime (*)();
void set_whatsapp_clock(WhatsappClock clock);  // nullptr: the steady clock again

struct WhatsappState {
  InstallStep install;
  WhatsappPrefs prefs;
  std::string url;            // custom gateway base URL (credential entry whatsapp-url); "" when unset
  std::string webhookSecret;  // HMAC key of the running link
  std::deque<SteadyTime> sendTimes;
  std::optional<std::string> qr;        // PNG data URL of the QR code to scan
  std::optional<std::string> me;        // the linked account's id as the gateway reports it
  std::optional<std::string> openChat;  // the conversation open in the island (normalised)
  std::optional<SendError> sendError;
  ConversationStore store;
  WebhookState webhook;
  LinkState link;
  std::optional<SteadyTime> qrUntil;
  std::optional<SteadyTime> lastDelivery;  // last accepted webhook delivery
  std::set<std::string> askedGroups;
  std::shared_ptr<WhatsappProvider> provider;  // present exactly while the link runs
  std::shared_ptr<WebhookListener> listener;   // the running link's webhook listener
  uint64_t generation = 0;                     // +1 at every link start and every stop
  uint64_t ticks = 0;
  int64_t lastSyncMs = 0;
  uint32_t failures = 0;
  bool hasCredential = false;
  bool integrationActive = false;
  bool setupRunning = false;
  bool syncRunning = false;
  bool synced = false;
  bool down = false;
  bool sending = false;

  // The user's switch and the integration are both on.
  bool link_wanted() const { return prefs.enabled && integrationActive; }
};

// The record, locked; created with its initial values on first use.
class WhatsappGuard {
 public:
  WhatsappState* operator->() const { return state_; }
  WhatsappState& operator*() const { return *state_; }
  void unlock() { lock_.unlock(); }

 private:
  friend WhatsappGuard whatsapp_state();
  WhatsappGuard(std::unique_lock<std::mutex> lock, WhatsappState* state) : lock_(std::move(lock)), state_(state) {}
  std::unique_lock<std::mutex> lock_;
  WhatsappState* state_;
};
WhatsappGuard whatsapp_state();

// The start-up read, stored under the lock: whatsapp.json (normalised, or the defaults), the gateway
// address and whether a credential is stored, and whether the integration is among
// `active_integrations`. Applying the link is the caller's next step, after this returns.
void load_whatsapp(bool integration_active);

// Records whether "integration_whatsapp" is active; true when that changed it (the link must then be
// applied again, after the lock is released).
bool set_whatsapp_integration_active(bool active);
