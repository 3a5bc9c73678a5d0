#include "app/whatsapp/state.h"

#include <atomic>

#include "app/foundation/secrets.h"

namespace {
std::atomic<WhatsappClock> g_clock{nullptr};
}

SteadyTime whatsapp_now() {
  const WhatsappClock clock = g_clock.load();
  return clock ? clock() : std::chrono::steady_clock::now();
}

void set_whatsapp_clock(WhatsappClock clock) { g_clock.store(clock); }

WhatsappGuard whatsapp_state() {
  // Never destroyed: tasks of the runtime may still take it while the process ends.
  static auto* mutex = new std::mutex;
  static auto* state = new WhatsappState;
  return WhatsappGuard(std::unique_lock(*mutex), state);
}

void load_whatsapp(bool integration_active) {
  // Read outside the lock: the credential store may be slow to answer.
  WhatsappPrefs prefs = load_whatsapp_prefs();
  std::string url = link_secret("whatsapp-url").value_or("");
  const bool has_credential = link_secret("whatsapp-api-key").has_value();
  auto state = whatsapp_state();
  state->prefs = std::move(prefs);
  state->url = std::move(url);
  state->hasCredential = has_credential;
  state->integrationActive = integration_active;
}

bool set_whatsapp_integration_active(bool active) {
  auto state = whatsapp_state();
  if (state->integrationActive == active) return false;
  state->integrationActive = active;
  return true;
}
