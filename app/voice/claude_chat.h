#pragma once
// One chat question answered by Claude in one piece: a dropped image or PDF goes as a content
// block, a text file as its contents, Claude gets the server-side web search tool, and Claude's
// whole answer content stays in the conversation. Blocks until the answer is in (90 s at most).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/voice/chat.h"

// An image or PDF larger than this gets no block (as if unreadable): its Base64 could not fit a
// request.
inline constexpr uint64_t kClaudeFileCap = 24'000'000;

// What a dropped file is by the extension of its path: "image/…" and "application/pdf" media
// types; nullopt for text (any other extension or none).
std::optional<std::string_view> dropped_file_media_type(std::string_view path);

// The whole file when it is at most `cap` bytes and can be read.
std::optional<std::string> read_dropped_file(const std::string& path, uint64_t cap);

// The trimmed text of the answer's text blocks; else the refusal's explanation (or "Claude
// declined this one."), "Unexpected API response." or "No response text." (translated).
std::expected<std::string, std::string> claude_chat_reply_text(const Json& answer);

std::expected<std::string, std::string> claude_chat(const std::string& question,
                                                    const std::optional<ChatContext>& context, Chat& chat,
                                                    const std::string& model);
