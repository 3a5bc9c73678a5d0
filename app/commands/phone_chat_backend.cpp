/*
 * Connects the phone's chat to the live settings and the chat clients. The backend holds only the
 * shared conversation: every status and every turn takes its own settings snapshot, so a changed
 * switch or model list counts from the next call without rebuilding the object. For a status, the
 * saved ids are filtered first and labelled after.
 */
#include "app/commands/phone_chat_backend.h"

#include <algorithm>

#include "app/foundation/settings_live.h"
#include "app/voice/phone_chat.h"

namespace {

const char* provider_name(const std::string& provider) {
  if (provider == "anthropic") return "Anthropic";
  if (provider == "google") return "Google";
  if (provider == "openai") return "OpenAI";
  if (provider == "openrouter") return "OpenRouter";
  if (provider == "ollama") return "Ollama";
  if (provider == "lmstudio") return "LM Studio";
  return "Custom server";
}

class SettingsPhoneChatBackend final : public PhoneChatBackend {
 public:
  explicit SettingsPhoneChatBackend(std::shared_ptr<Chat> chat) : chat_(std::move(chat)) {}

  PhoneChatSnapshot status() override {
    const Settings settings = settings_snapshot();
    return {phone_chat_model_labels(clean_chat_models(settings.phoneChatModels)), settings.phoneChat};
  }

  PhoneChatTurn start_turn(std::string model, std::string text, DeltaChannel::Sender deltas) override {
    // The turn runs after this call returns, so it owns what it uses: the settings as they stood
    // here and a share of the conversation. Running it moves the sender out, so one turn is good
    // for one run.
    return [chat = chat_, settings = settings_snapshot(), model = std::move(model), text = std::move(text),
            deltas = std::move(deltas)]() mutable {
      return local_chat_request(model, settings, text, *chat, std::move(deltas));
    };
  }

  void reset() override { reset_chat(*chat_); }

 private:
  const std::shared_ptr<Chat> chat_;
};

}  // namespace

std::vector<std::string> clean_chat_models(const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  for (const std::string& id : ids) {
    if (kept.size() == kMaxPhoneChatModels) break;
    // Skipped ids take no place in the limit: one bad id followed by 50 good ones still yields all
    // 50.
    if (!parse_chat_model_id(id) || std::ranges::find(kept, id) != kept.end()) continue;
    kept.push_back(id);
  }
  return kept;
}

std::vector<PhoneChatModel> phone_chat_model_labels(const std::vector<std::string>& ids) {
  std::vector<PhoneChatModel> out;
  for (const std::string& id : ids) {
    auto parsed = parse_chat_model_id(id);
    if (!parsed) continue;
    // A provider without a name of its own is labelled "Custom server", while the id is passed on
    // unchanged.
    out.push_back({id, parsed->first, std::string(provider_name(parsed->first)) + " \u00B7 " + parsed->second});
  }
  return out;
}

std::shared_ptr<PhoneChatBackend> make_phone_chat_backend(std::shared_ptr<Chat> chat) {
  return std::make_shared<SettingsPhoneChatBackend>(std::move(chat));
}
