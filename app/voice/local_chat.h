#pragma once
// The chat on a model server the user runs: Ollama, LM Studio or any server with an
// OpenAI-compatible chat-completions endpoint ("custom"). The answer is streamed: while it is
// written, a sink receives the visible text so far (never a model's "<think>" block), at most every
// 66 ms and once at the end.
//
// The custom server may carry a key; it is bound to one address (`BoundKey`, the credential-store
// entry "openai-compatible-key" as {"url","key"}) and sent only there, and only over https or to
// this computer. Nothing here logs a key or retries a request.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/settings.h"
#include "app/voice/chat.h"
#include "app/voice/url.h"

inline constexpr uint64_t kStreamLineCap = 1'048'576;    // a pending line without its line break
inline constexpr uint64_t kStreamAnswerCap = 4'194'304;  // the text received
inline constexpr std::chrono::milliseconds kDeltaInterval{66};
inline constexpr std::string_view kBoundKeySecret = "openai-compatible-key";

// One local provider as the settings describe it. The address is the settings text as stored; it is
// checked again when it is used.
struct LocalServer {
  std::string provider;  // "ollama", "lmstudio", "custom"
  std::string address;
  std::optional<std::string> key;  // custom only: the key bound to this address
  std::string label;               // English: "Ollama", "LM Studio", "OpenAI-compatible server"
};

// nullopt for a provider other than the three.
std::optional<LocalServer> local_provider_label(const Settings& settings, std::string_view provider);

// The checked address, or "Connect {name} in Settings → Local models first." for an empty one.
std::expected<Url, std::string> local_server_url(const LocalServer& server);

// Trims, adds "http://" when no scheme is written, requires http or https, refuses a user name or
// password, puts 127.0.0.1 for an address on this computer, drops a trailing "/api" then "/v1" from
// the path, and drops the query and fragment. The error is the text for the user.
std::expected<Url, std::string> validate_server_url(std::string_view address);

// A key may go to https addresses and to this computer.
bool key_may_be_sent(const Url& url);
// The stored key when it is bound to exactly this address, may be sent there and is not empty.
std::optional<std::string> read_bound_key(const Url& url);
// The page command: binds the key to the checked address; null or the error text.
std::expected<void, std::string> local_set_key(std::string_view url, std::string_view key);

// The URL's text without trailing "/".
std::string url_without_slash(const Url& url);
// The base without trailing "/", one "/", the path without leading "/".
std::string join_url_path(std::string_view base, std::string_view path);

// The question with its context, for the first question only: the context line, or a dropped
// file's name and (for a text file) at most its first 24,000 characters.
std::string text_question_content(bool first_question, const std::optional<ChatContext>& context,
                                  const std::string& question);

// One line of the stream: a text piece, an error message, or nothing.
struct StreamLine {
  enum class Kind { none, piece, error };
  Kind kind = Kind::none;
  std::string text;
};
StreamLine parse_stream_line(std::string_view line);

// Removes every complete "<think>…</think>" block and trims; an unclosed "<think>" and what follows
// stay.
std::string strip_think_blocks(std::string_view text);
// As strip_think_blocks, then only what stands before an unclosed "<think>".
std::string visible_reply_text(std::string_view text);

using ReplySink = std::function<void(const std::string& visible_text)>;

// One streamed turn on the conversation. Blocks until the answer is in (300 s at most).
std::expected<std::string, std::string> local_chat(const std::string& question,
                                                   const std::optional<ChatContext>& context, Chat& chat,
                                                   const LocalServer& server, const std::string& model,
                                                   const ReplySink& sink);
