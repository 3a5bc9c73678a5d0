#pragma once
// The pages' way to the bridge's accounts panel (an HTTP service on 127.0.0.1:3847 that starts and
// stops with the bridge). A call names a method, a path under /api/ and an optional JSON body; the
// panel's access token is fetched from /api/bootstrap, cached for the process and sent with the
// changing calls only. Blocking: call it from the blocking-task pool.
//
// Log lines carry the prefix "accounts: "; every error text that ends a call is logged.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/http.h"
#include "app/foundation/json.h"
#include "app/foundation/url.h"

inline constexpr std::uint16_t kPanelPort = 3847;

// The panel's answer (null for an empty successful answer) or an error text: "refused path {}",
// "refused method {}", the translated not-answering text, "the panel's bootstrap had no token",
// "{path}: unreadable answer: {}", the panel's error.message, or "the accounts panel answered {}".
std::expected<Json, std::string> accounts_api(std::string_view method, std::string_view path,
                                              const std::optional<Json>& body);

// A client with that whole-request limit that bypasses every proxy (configured or environment).
HttpClient panel_client(unsigned seconds);
// "http://127.0.0.1:3847" + path, parsed, and still on the panel's host, port and /api/ path.
std::expected<ParsedUrl, std::string> panel_url(std::string_view path);
// The translated "The accounts panel is not answering at 127.0.0.1:3847 ({error}). ..." text.
std::string panel_not_answering(std::string_view error);
