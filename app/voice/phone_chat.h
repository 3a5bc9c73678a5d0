#pragma once
// The computer's side of one phone chat turn: the model id ("provider/model") is checked, the same
// provider turn the island chat runs answers on the phone's own conversation, and a failure comes
// back as a coarse kind the phone link turns into its own error code. A local server's visible text
// goes on a channel while it is written; the channel is closed when the call ends.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/foundation/chat_turn.h"
#include "app/foundation/settings.h"
#include "app/voice/chat.h"

// "anthropic/claude-x" -> ("anthropic", "claude-x"); only the first "/" splits. The provider must be
// one of the seven; the model, trimmed, 1 to 200 characters without control characters.
std::optional<std::pair<std::string, std::string>> parse_chat_model_id(std::string_view id);

// Auth for a 401 or 403 in the text; a local provider's failure without a 4xx/5xx number is
// Unreachable; otherwise Unreachable for "Network error…", else Provider.
ChatErrorKind classify_chat_error(std::string_view provider, std::string_view error);

// One phone turn. `settings` is a copy: only the local servers' addresses are read from it; the
// model is the one in the id. Logs "phone link: chat via {provider} failed ({kind})" when the
// provider's turn fails (the error text itself is neither logged nor returned).
std::expected<std::string, ChatErrorKind> local_chat_request(const std::string& model_id, const Settings& settings,
                                                             const std::string& question, Chat& chat,
                                                             DeltaChannel::Sender deltas);
