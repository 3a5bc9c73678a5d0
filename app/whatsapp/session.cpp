#include "app/whatsapp/session.h"

#include <optional>
#include <utility>
#include <vector>

#include "app/foundation/json_read.h"
#include "app/foundation/log.h"
#include "app/foundation/url.h"
#include "app/foundation/util.h"
#include "app/whatsapp/link.h"
#include "app/whatsapp/messages.h"
#include "app/whatsapp/state.h"
#include "app/whatsapp/store.h"
#include "app/whatsapp/views.h"

namespace {

using Unexpected = std::unexpected<GatewayError>;

constexpr std::string_view kPngSignature = "\x89PNG";

// What a QR request gave: a QR with its freshness, or nothing to show.
struct QrCode {
  std::string text;
  std::chrono::seconds fresh{0};
};
using QrOutcome = GatewayResult<std::optional<QrCode>>;

Json gowa_webhook_body(const std::string& address, const std::string& secret) {
  Json body = Json::object();
  body["webhook_url"] = address;
  body["webhook_secret"] = secret;
  body["webhook_events"] = "message";
  return body;
}

Json openwa_webhook_body(const std::string& address, const std::string& secret) {
  Json body = Json::object();
  body["url"] = address;
  body["events"] = Json::array({"message.received", "message.sent"});
  body["secret"] = secret;
  return body;
}

GatewayResult<void> register_gowa_webhook(WhatsappProvider& provider, const std::string& address,
                                          const std::string& secret) {
  auto device = remembered_or_status(provider);
  if (!device) return Unexpected(device.error());
  auto reply = gateway_request(provider, {.method = "PATCH",
                                          .path = "/devices/" + encode_path_segment(*device) + "/webhook",
                                          .body = gowa_webhook_body(address, secret)});
  if (!reply) return Unexpected(reply.error());
  if (auto error = gowa_reply_error(reply->body, reply->status)) return Unexpected(*error);
  return {};
}

GatewayResult<void> register_openwa_webhook(WhatsappProvider& provider, const std::string& address,
                                            const std::string& secret) {
  auto session = remembered_or_status(provider);
  if (!session) return Unexpected(session.error());
  const std::string hooks = "/api/sessions/" + encode_path_segment(*session) + "/webhooks";
  auto listed = gateway_request(provider, {.method = "GET", .path = hooks});
  if (!listed) return Unexpected(listed.error());
  if (auto error = openwa_reply_error(listed->body, listed->status)) return Unexpected(*error);
  std::optional<std::string> existing;
  const Json doc = read_json_or_discarded(listed->body);
  if (doc.is_array()) {
    for (const Json& hook : doc) {
      if (!hook.is_object()) continue;
      const auto url = hook.find("url");
      if (url == hook.end() || !url->is_string() || url->get<std::string>() != address) continue;
      if (const auto id = hook.find("id"); id != hook.end() && id->is_string()) existing = id->get<std::string>();
      break;
    }
  }
  GatewayRequest request{.method = "POST", .path = hooks, .body = openwa_webhook_body(address, secret)};
  if (existing) {
    request.method = "PUT";
    request.path = hooks + "/" + encode_path_segment(*existing);
  }
  auto reply = gateway_request(provider, request);
  if (!reply) return Unexpected(reply.error());
  if (auto error = openwa_reply_error(reply->body, reply->status)) return Unexpected(*error);
  return {};
}

QrOutcome fetch_gowa_qr(WhatsappProvider& provider) {
  auto device = remembered_or_status(provider);
  if (!device) return Unexpected(device.error());
  auto reply = gateway_request(provider, {.method = "GET",
                                          .path = "/devices/" + encode_path_segment(*device) + "/login",
                                          .timeout = std::chrono::seconds(45)});
  if (!reply) return Unexpected(reply.error());
  const Json doc = read_json_or_discarded(reply->body);
  if (doc.is_object() && json_text(doc, "code") == "ALREADY_LOGGED_IN") return std::nullopt;
  if (auto error = gowa_reply_error(reply->body, reply->status)) return Unexpected(*error);
  const Json* results = nullptr;
  if (doc.is_object())
    if (auto found = doc.find("results"); found != doc.end() && found->is_object()) results = &*found;
  if (!results) return std::nullopt;
  const auto link = json_text(*results, "qr_link");
  const auto parsed = link ? parse_url(*link) : std::nullopt;
  if (!parsed || parsed->path.empty() || parsed->path == "/") return std::nullopt;
  uint64_t duration = 30;
  if (auto d = results->find("qr_duration"); d != results->end() && d->is_number_integer() &&
                                            (d->is_number_unsigned() || d->get<int64_t>() >= 0))
    duration = d->get<uint64_t>();
  auto image = gateway_request(provider, {.method = "GET", .path = parsed->path});
  if (!image) return Unexpected(image.error());
  if (image->status != 200 || !image->body.starts_with(kPngSignature)) return std::nullopt;
  return QrCode{png_data_url(image->body), gowa_qr_freshness(duration)};
}

bool is_png_data_url(std::string_view text) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  if (text.size() <= 22 || !text.starts_with(prefix)) return false;
  for (char c : text.substr(prefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
  return true;
}

QrOutcome fetch_openwa_qr(WhatsappProvider& provider) {
  auto session = remembered_or_status(provider);
  if (!session) return Unexpected(session.error());
  auto reply = gateway_request(provider, {.method = "GET", .path = "/api/sessions/" + encode_path_segment(*session) + "/qr"});
  if (!reply) return Unexpected(reply.error());
  if (reply->status == 400) return std::nullopt;
  if (auto error = openwa_reply_error(reply->body, reply->status)) return Unexpected(*error);
  const Json doc = read_json_or_discarded(reply->body);
  const auto code = doc.is_object() ? json_text(doc, "qrCode") : std::nullopt;
  if (!code || !is_png_data_url(*code)) return std::nullopt;
  return QrCode{*code, kQrRetry};
}

void run_initial_sync(const std::shared_ptr<WhatsappProvider>& provider, uint64_t generation) {
  std::optional<std::string> me = whatsapp_state()->me;
  auto messages = fetch_recent_messages(*provider, static_cast<int64_t>(now_millis()) - kInitialSyncMs, me);
  if (!messages) return;
  std::vector<std::string> groups;
  {
    auto state = whatsapp_state();
    if (state->generation != generation) return;
    groups = ingest_batch(*state, std::move(*messages), IngestMode::history).groupIds;
    state->lastSyncMs = static_cast<int64_t>(now_millis());
  }
  if (!groups.empty()) start_group_name_fetch(provider, generation, std::move(groups));
  publish_whatsapp();
}

}  // namespace

std::string webhook_address(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/whatsapp"; }

std::string png_data_url(std::string_view png) { return "data:image/png;base64," + base64_encode(png); }

std::chrono::seconds gowa_qr_freshness(uint64_t qr_duration) {
  // A day is far beyond any real duration; the cap keeps the arithmetic in range.
  const uint64_t d = std::min<uint64_t>(qr_duration, 86'400);
  const uint64_t twice = 2 * d;
  return std::chrono::seconds(std::max<uint64_t>(20, twice >= 5 ? twice - 5 : 0));
}

void record_gateway_error(WhatsappState& state, const GatewayError& error) {
  switch (error.kind) {
    case GatewayError::Kind::unauthorized: state.link = {LinkState::Kind::unauthorized, ""}; break;
    case GatewayError::Kind::refused: state.link = {LinkState::Kind::failed, error.detail}; break;
    case GatewayError::Kind::needsQr: state.link = {LinkState::Kind::needsQr, ""}; break;
    case GatewayError::Kind::unreachable: state.link = {LinkState::Kind::unreachable, ""}; break;
  }
  if (error.kind == GatewayError::Kind::needsQr) return;
  if (++state.failures == 2) state.down = true;
  if (error.kind == GatewayError::Kind::unreachable) ensure_gateway_process(state);
}

void setup_gateway_session(uint64_t generation, std::shared_ptr<WhatsappProvider> provider) {
  auto status = gateway_status(*provider);
  bool register_webhook = false;
  bool initial_sync = false;
  bool fetch_qr = false;
  bool done = false;
  {
    auto state = whatsapp_state();
    if (state->generation != generation) return;
    if (status) {
      if (state->failures != 0) {
        state->failures = 0;
        state->down = false;
      }
      state->me = status->me;
      switch (status->state) {
        case GatewayStatus::State::connecting: state->link = {LinkState::Kind::connecting, ""}; break;
        case GatewayStatus::State::connected:
          if (state->link.kind != LinkState::Kind::connected) {
            state->qr.reset();
            state->qrUntil.reset();
          }
          state->link = {LinkState::Kind::connected, ""};
          if (!state->synced) state->synced = initial_sync = true;
          register_webhook = state->webhook.kind == WebhookState::Kind::listening;
          break;
        case GatewayStatus::State::needsQr: {
          state->link = {LinkState::Kind::needsQr, ""};
          const SteadyTime now = whatsapp_now();
          if (state->qr && state->qrUntil && now <= *state->qrUntil) {
            done = true;
          } else {
            state->qrUntil = now + kQrRetry;
            fetch_qr = true;
          }
          break;
        }
      }
    } else {
      record_gateway_error(*state, status.error());
    }
  }
  publish_whatsapp();

  if (!done && register_webhook) {
    std::string address, secret;
    {
      auto state = whatsapp_state();
      address = webhook_address(state->prefs.port);
      secret = state->webhookSecret;
    }
    if (!secret.empty()) {
      auto registered = provider->kind() == GatewayKind::gowa ? register_gowa_webhook(*provider, address, secret)
                                                               : register_openwa_webhook(*provider, address, secret);
      {
        auto state = whatsapp_state();
        if (state->generation == generation) {
          if (registered) {
            state->webhook = {WebhookState::Kind::registered, "", 0};
          } else if (registered.error().kind == GatewayError::Kind::refused) {
            app_log("whatsapp: the gateway refused the webhook: " + registered.error().detail);
            state->webhook = {WebhookState::Kind::refused, registered.error().detail, 0};
          }
        }
      }
      publish_whatsapp();
    }
  }

  if (!done && initial_sync) run_initial_sync(provider, generation);

  if (!done && fetch_qr) {
    QrOutcome qr = provider->kind() == GatewayKind::gowa ? fetch_gowa_qr(*provider) : fetch_openwa_qr(*provider);
    {
      auto state = whatsapp_state();
      if (state->generation == generation) {
        if (!qr) {
          record_gateway_error(*state, qr.error());
        } else if (*qr) {
          state->qr = std::move((*qr)->text);
          state->qrUntil = whatsapp_now() + (*qr)->fresh;
        }
      }
    }
    publish_whatsapp();
  }

  auto state = whatsapp_state();
  if (state->generation == generation) state->setupRunning = false;
}
