// The webhook's request reader (Boost.Beast's parser with our limits and header rules): whatever
// the bytes, it never fails but by its answer; how the bytes are cut into reads changes nothing but
// when a fault is seen (the parser checks a request line as soon as it has one whole, and otherwise
// waits for the whole header block: so cut reads may still be waiting where the whole buffer is
// already refused, and the other way round), never a request into a refusal or another request; a
// request it gives keeps within the limits, with lower-case header names and UTF-8 text; and bytes
// after a whole request change nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/whatsapp/webhook.h"
#include "platform/utf8.h"

namespace {

bool utf8(std::string_view text) { return platform::utf8_lossy(text) == text; }

// 0 incomplete, 1 malformed, 2 a request (its fields in `out`).
int kind(const WebhookParse& parsed) { return static_cast<int>(parsed.index()); }

bool same(const WebhookParse& a, const WebhookParse& b) {
  if (a.index() != b.index()) return false;
  if (!std::holds_alternative<WebhookRequest>(a)) return true;
  const auto& x = std::get<WebhookRequest>(a);
  const auto& y = std::get<WebhookRequest>(b);
  return x.method == y.method && x.target == y.target && x.headers == y.headers && x.body == y.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks where the reads are cut; the rest is what the peer sent.
  const size_t step = 1 + data[0] % 97;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const WebhookParse whole = parse_webhook_request(bytes, false);
  WebhookReader reader;
  WebhookParse pieces = WebhookIncomplete{};
  for (size_t at = 0; at < bytes.size() && kind(pieces) == 0; at += step)
    pieces = reader.feed(bytes.substr(at, step));
  // Waiting on one side, refused on the other: the same request, seen at another moment.
  const bool one_waits = kind(whole) == 0 ? kind(pieces) != 2 : kind(pieces) == 0 && kind(whole) != 2;
  if (!one_waits && !same(whole, pieces)) __builtin_trap();

  const WebhookParse closed = parse_webhook_request(bytes, true);
  if (kind(whole) == 0 ? kind(closed) != 1 : !same(whole, closed)) __builtin_trap();

  if (const auto* request = std::get_if<WebhookRequest>(&whole)) {
    if (request->body.size() > kWebhookBodyLimit) __builtin_trap();
    if (!utf8(request->target)) __builtin_trap();
    for (const auto& [name, value] : request->headers) {
      if (!utf8(name) || !utf8(value)) __builtin_trap();
      for (char c : name)
        if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
    // A request is whole: what follows it is not read.
    std::string longer(bytes);
    longer += "POST /whatsapp HTTP/1.1\r\n";
    if (!same(parse_webhook_request(longer, false), whole)) __builtin_trap();
  }
  return 0;
}
