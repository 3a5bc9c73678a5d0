/*
 * Starts, stops and supervises one gateway link. A start claims the link under the state lock by
 * storing the provider and a new generation, then releases the lock to wait for the old listener,
 * bind the port and start the supervisor and the first setup session. Whatever happens without the
 * lock is checked against the generation afterwards, so a stop in between wins. The supervisor's
 * ticks then drive repeated setups and periodic syncs, and a stop leaves its listener in g_closing
 * for the next start to wait on.
 */
#include "app/whatsapp/link.h"

#include <openssl/rand.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <thread>

#include "app/foundation/runtime.h"
#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/whatsapp/gateway.h"
#include "app/whatsapp/process.h"
#include "app/whatsapp/session.h"
#include "app/whatsapp/store.h"
#include "app/whatsapp/views.h"
#include "app/whatsapp/webhook.h"

namespace {

constexpr std::string_view kSecretName = "whatsapp-webhook-secret";
// Compared with the length of the stored text; a generated secret has 64 hex characters and so
// passes on the next start.
constexpr size_t kMinSecretBytes = 16;
// With the default pause of 1 s, a test sleeps 8 s at most between its nine requests.
constexpr int kTestRetries = 8;

std::atomic<WhatsappPausedReader> g_paused{nullptr};
// The listener the last stop aborted, until the next start has waited for its port (state lock).
// Never destroyed, as the state: a listener must not outlive the runtime's io_context.
std::shared_ptr<WebhookListener>& g_closing = *new std::shared_ptr<WebhookListener>;
constexpr std::chrono::seconds kListenerCloseLimit{2};
// Read again for each wait, so a changed interval applies from the next wait on.
std::atomic<int64_t> g_tick_ms{std::chrono::milliseconds(kSupervisorTick).count()};

bool paused() {
  // Loaded once, so a reader cleared between the check and the call cannot lead to a null call.
  const WhatsappPausedReader reader = g_paused.load();
  return reader && reader();
}

// The stored secret when it is long enough; otherwise a new one, stored for the next start (a
// failed store still gives this run its secret). Empty when the random source fails.
std::string link_webhook_secret() {
  if (auto stored = link_secret(kSecretName); stored && stored->size() >= kMinSecretBytes) return *stored;
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string secret = hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  (void)set_link_secret(kSecretName, secret);
  return secret;
}

// Owned by its own pending wait: the handler holds the shared pointer, and when a tick returns
// false no new wait is set and the object goes away.
class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  explicit Supervisor(uint64_t generation) : timer_(async_runtime().io()), generation_(generation) {}
  void wait() {
    timer_.expires_after(std::chrono::milliseconds(g_tick_ms.load()));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (whatsapp_supervisor_tick(self->generation_, self->previous_)) self->wait();
    });
  }

 private:
  asio::steady_timer timer_;
  uint64_t generation_;
  // Starts at creation, so the first tick sees a gap of about one interval and not a long pause.
  SteadyTime previous_ = whatsapp_now();
};

void start_supervisor(uint64_t generation) { std::make_shared<Supervisor>(generation)->wait(); }

// With the lock held.
void sync_check(WhatsappState& state) {
  // Periodic syncs start only after synced has been set, and one at a time.
  if (!state.provider || state.syncRunning || !state.synced) return;
  if (state.lastDelivery && whatsapp_now() - *state.lastDelivery < kSyncQuietAfterDelivery) return;
  state.syncRunning = true;
  // Asks from 30 s before the last sync, so messages around that instant can be fetched twice;
  // with lastSyncMs 1,000,000 the start is 970,000.
  start_sync_chats(state.provider, state.lastSyncMs - kSyncOverlapMs, state.me, state.generation);
}

Json answer(std::string_view result) {
  Json out = Json::object();
  out["result"] = result;
  return out;
}

}  // namespace

void set_whatsapp_paused_reader(WhatsappPausedReader reader) { g_paused.store(reader); }

void set_whatsapp_tick_interval(std::chrono::milliseconds interval) { g_tick_ms.store(interval.count()); }

void ensure_gateway_process(const WhatsappState& state) {
  const bool run = state.prefs.autoStart && state.prefs.kind() != GatewayKind::openwa;
  start_gateway_task(run, state.prefs.gowaPath, gateway_base_url(state.prefs.kind(), state.url));
}

void run_gateway_setup() {
  auto state = whatsapp_state();
  if (!state->provider || state->setupRunning) return;
  // Set under the same lock as the check above, so two callers cannot both start a session.
  state->setupRunning = true;
  // The task holds its own reference to the provider, which stays alive if a stop resets the
  // state's. The post does not run the task inside this call, where the lock is still held.
  asio::post(async_runtime().blocking(), [generation = state->generation, provider = state->provider] {
    setup_gateway_session(generation, provider);
  });
}

void apply_whatsapp() {
  bool wanted = false;
  bool running = false;
  {
    auto state = whatsapp_state();
    wanted = state->link_wanted();
    running = state->provider != nullptr;
  }
  if (!wanted) {
    if (running) stop_whatsapp(true);
    return publish_whatsapp();
  }
  if (running) return publish_whatsapp();

  // Read before the lock: the credential store may be slow to answer.
  const std::string secret = link_webhook_secret();
  const std::optional<std::string> credential = gateway_credential();

  auto state = whatsapp_state();
  // Checked again because the lock was free while the secret and the credential were read.
  if (state->provider || !state->link_wanted()) {
    // Another call started (or a change stopped) the link meanwhile.
    state.unlock();
    return publish_whatsapp();
  }
  const GatewayKind kind = state->prefs.kind();
  auto url = check_gateway_url(gateway_base_url(kind, state->url));
  if (!url) {
    // No provider is stored on this path, so a later apply_whatsapp tries again from the start.
    state->link = {LinkState::Kind::badUrl, ""};
    state.unlock();
    return publish_whatsapp();
  }
  auto provider = build_provider(kind, std::move(*url), credential);
  if (!provider) {
    state->link = {LinkState::Kind::unreachable, ""};
    state.unlock();
    return publish_whatsapp();
  }
  // From here on the link counts as running, and a concurrent apply_whatsapp only publishes.
  state->provider = std::move(*provider);
  const uint64_t generation = ++state->generation;
  state->link = {LinkState::Kind::connecting, ""};
  state->webhookSecret = secret;
  state->ticks = 0;
  ensure_gateway_process(*state);
  const uint16_t port = state->prefs.port;
  // Taken out under the lock, so a single start waits for this listener.
  std::shared_ptr<WebhookListener> closing = std::exchange(g_closing, nullptr);
  state.unlock();

  // A restart binds the port the stopped link's listener is letting go of.
  if (closing) (void)closing->wait_closed(kListenerCloseLimit);
  auto context = std::make_shared<const WebhookContext>(WebhookContext{secret, generation, kind});
  std::shared_ptr<WebhookListener> listener;
  // Port 0 skips the bind; like a failed bind it leaves the listener null, which is the portBusy
  // case below.
  if (port != 0)
    if (auto acceptor = bind_webhook_port(async_runtime().io(), port))
      listener = start_webhook_listener(std::move(*acceptor), std::move(context));
  {
    auto again = whatsapp_state();
    // A stop or restart came while the lock was free: the new listener belongs to no link and must
    // not replace the current one.
    if (again->generation != generation) {
      if (listener) listener->abort();
    } else if (listener) {
      if (again->listener) again->listener->abort();
      again->listener = std::move(listener);
      again->webhook = {WebhookState::Kind::listening, "", 0};
    } else {
      again->webhook = {WebhookState::Kind::portBusy, "", port};
    }
  }
  // If the generation is already old, the first tick returns false and this supervisor ends.
  start_supervisor(generation);
  publish_whatsapp();
  run_gateway_setup();
}

void stop_whatsapp(bool clear) {
  {
    auto state = whatsapp_state();
    ++state->generation;
    // Cleared here so the next link can start its own setup and sync while old tasks are still
    // finishing.
    state->setupRunning = false;
    state->syncRunning = false;
    if (state->listener) state->listener->abort();
    if (state->listener) g_closing = std::move(state->listener);
    state->listener.reset();
    state->provider.reset();
    state->link = {};
    state->webhook = {};
    state->qr.reset();
    state->qrUntil.reset();
    state->me.reset();
    state->lastDelivery.reset();
    state->sendError.reset();
    state->synced = false;
    state->down = false;
    state->sending = false;
    state->failures = 0;
    state->askedGroups.clear();
    // During a restart the link is still wanted, so the gateway program keeps running.
    if (!state->link_wanted()) stop_gateway_task();
    if (!clear) return;
    state->openChat.reset();
    clear_conversations(state->store);
  }
  publish_whatsapp_pill({WhatsappPillEvent::Kind::reset, {}});
}

void restart_whatsapp() {
  const bool wanted = whatsapp_state()->link_wanted();
  // Stopping with clear set to false keeps the conversations and the open chat through a restart.
  stop_whatsapp(!wanted);
  apply_whatsapp();
}

void whatsapp_exit_steps() {
  {
    auto state = whatsapp_state();
    ++state->generation;
    if (state->listener) state->listener->abort();
    if (state->listener) g_closing = std::move(state->listener);
    state->listener.reset();
    state->provider.reset();
    clear_conversations(state->store);
  }
  // Called after the block above has released the state lock.
  close_gateway_process();
}

bool whatsapp_supervisor_tick(uint64_t generation, SteadyTime& previous) {
  const SteadyTime now = whatsapp_now();
  bool setup = false;
  {
    auto state = whatsapp_state();
    if (state->generation != generation) return false;
    // After such a gap the webhook must prove itself again by a delivery, and the forgotten
    // lastDelivery lets the next sync go ahead without the quiet time.
    if (now - previous > kSupervisorPause) {
      if (state->webhook.kind == WebhookState::Kind::registered) state->webhook = {WebhookState::Kind::listening, "", 0};
      state->lastDelivery.reset();
    }
    // Moved on before the pause check, so a long app pause is not taken for a sleeping computer.
    previous = now;
    if (paused()) return true;
    const uint64_t tick = ++state->ticks;
    if (state->link.kind == LinkState::Kind::connected) {
      // At 5 s a tick, a connected link is set up again every 60 s and considered for a sync every
      // 20 s.
      setup = tick % 12 == 0;
      if (tick % 4 == 0) sync_check(*state);
    } else {
      // Otherwise each tick tries until failures exceeds 12, then every sixth tick, that is every
      // 30 s.
      setup = state->failures <= kFastCheckFailures || tick % 6 == 0;
    }
  }
  // Outside the block because run_gateway_setup takes the state lock itself.
  if (setup) run_gateway_setup();
  return true;
}

Json test_gateway(std::chrono::milliseconds retry_pause) {
  std::shared_ptr<WhatsappProvider> provider;
  GatewayKind kind = GatewayKind::gowa;
  std::string base;
  {
    auto state = whatsapp_state();
    provider = state->provider;
    kind = state->prefs.kind();
    base = gateway_base_url(kind, state->url);
  }
  if (!provider) {
    auto url = check_gateway_url(base);
    if (!url) return answer("badUrl");
    auto built = build_provider(kind, std::move(*url), gateway_credential());
    if (!built) return answer("unreachable");
    // This provider stays local to the test; the state is not given it.
    provider = std::move(*built);
  }
  auto status = gateway_status(*provider);
  // Only unreachable is retried, and only while the child process exists; any other error or a
  // status ends the loop at once.
  for (int retry = 0; retry < kTestRetries && !status && status.error().kind == GatewayError::Kind::unreachable &&
                      gateway_child_pid();
       ++retry) {
    std::this_thread::sleep_for(retry_pause);
    status = gateway_status(*provider);
  }
  if (!status) {
    switch (status.error().kind) {
      case GatewayError::Kind::needsQr: return answer("needsQr");
      case GatewayError::Kind::unreachable: return answer("unreachable");
      case GatewayError::Kind::unauthorized: return answer("unauthorized");
      case GatewayError::Kind::refused: {
        Json out = answer("refused");
        out["detail"] = status.error().detail;
        return out;
      }
    }
  }
  switch (status->state) {
    case GatewayStatus::State::needsQr: return answer("needsQr");
    case GatewayStatus::State::connecting: return answer("connecting");
    case GatewayStatus::State::connected: break;
  }
  Json out = answer("connected");
  out["who"] = status->me ? jid_display_name(*status->me) : "";
  return out;
}
