#pragma once
// The task that brings a running link forward: it asks the gateway for the account's status,
// registers the loopback webhook once the account is connected, loads the last 12 hours of chats
// once per link start, and fetches the QR code to scan while the account is not linked. At most one
// runs per link (setupRunning); its results are dropped when the link generation changed meanwhile.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/whatsapp/gateway.h"

struct WhatsappState;

// A fetched QR stays fresh this long before another is fetched (openwa; gowa's from its duration).
inline constexpr std::chrono::seconds kQrRetry{15};
// The initial sync reaches this far back.
inline constexpr int64_t kInitialSyncMs = 43'200'000;

// "http://127.0.0.1:{port}/whatsapp", the address the listener answers.
std::string webhook_address(uint16_t port);
// "data:image/png;base64," and the bytes in standard Base64.
std::string png_data_url(std::string_view png);
// How long a gowa QR stays fresh for the reported qr_duration: max(20, 2d - 5) seconds.
std::chrono::seconds gowa_qr_freshness(uint64_t qr_duration);

// A failed status check or QR request, with the state lock held: the link state, the failure count
// (not for needsQr), "down" from the second failure, and the gateway program started again when
// the gateway was unreachable.
void record_gateway_error(WhatsappState& state, const GatewayError& error);

// The task body, run on a blocking-pool thread (the gateway client blocks); started only by
// run_gateway_setup with setupRunning already set.
void setup_gateway_session(uint64_t generation, std::shared_ptr<WhatsappProvider> provider);
