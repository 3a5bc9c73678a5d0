#pragma once
// Phone chat's way into the chat side: the switch and the allowed models from the settings, one
// turn through the chat clients on the phone's own conversation (the managed state "phone_chat",
// never the island's), and the reset of that conversation.
#include <memory>
#include <string>
#include <vector>

#include "app/phone_link/phone_chat.h"
#include "app/voice/chat.h"

inline constexpr std::size_t kMaxPhoneChatModels = 50;

// The ids parse_chat_model_id accepts, without repeats (byte for byte), the first 50, in order.
std::vector<std::string> clean_chat_models(const std::vector<std::string>& ids);
// Each id parse_chat_model_id accepts with its provider and "<Provider> · <model>" (the model
// trimmed); others are skipped.
std::vector<PhoneChatModel> phone_chat_model_labels(const std::vector<std::string>& ids);

// The backend over the live settings and `chat`, the phone's conversation.
std::shared_ptr<PhoneChatBackend> make_phone_chat_backend(std::shared_ptr<Chat> chat);
