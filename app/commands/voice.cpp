// The island chat's commands: chat_send (one question to the chosen provider), chat_reset, the
// model lists and the local servers' connect and key. The island's conversation is the managed state
// "chat"; the phone's own conversation is "phone_chat", kept apart so that a reset of either leaves
// the other. Both are registered here, empty. Beside them the voice assistant's replies from the
// pages: voice_done and voice_say_native.
#include <boost/asio/post.hpp>
#include <filesystem>

#include "app/shell/command_args.h"
#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/foundation/runtime.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/translate.h"
#include "app/shell/inbox.h"
#include "app/island/emit.h"
#include "app/voice/chat.h"
#include "app/voice/claude.h"
#include "app/voice/claude_chat.h"
#include "app/voice/local_chat.h"
#include "app/voice/model_lists.h"
#include "app/voice/openai_compat.h"
#include "app/voice/spoken.h"
#include "app/voice/voice_reply.h"

namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> required_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

// The page's {"kind": "file"|"window", …} object, or null for none; unknown keys are ignored.
std::expected<std::optional<ChatContext>, std::string> read_chat_context(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return std::unexpected(invalid_type(value, "internally tagged enum ChatContext"));
  auto kind = required_text(value, "kind");
  if (!kind) return std::unexpected(kind.error());
  ChatContext context;
  if (*kind == "file") {
    auto name = required_text(value, "name");
    if (!name) return std::unexpected(name.error());
    auto path = required_text(value, "path");
    if (!path) return std::unexpected(path.error());
    context.name = std::move(*name);
    context.path = std::move(*path);
    return context;
  }
  if (*kind == "window") {
    auto app = required_text(value, "app_name");
    if (!app) return std::unexpected(app.error());
    auto title = required_text(value, "title");
    if (!title) return std::unexpected(title.error());
    context.kind = ChatContext::Kind::window;
    context.app_name = std::move(*app);
    context.title = std::move(*title);
    if (const auto it = value.find("url"); it != value.end() && !it->is_null()) {
      if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
      context.url = it->get<std::string>();
    }
    return context;
  }
  return std::unexpected("unknown variant `" + *kind + "`, expected `file` or `window`");
}

// A file context must name a file directly in the inbox: not a folder, not a link, not in a
// sub-folder. The canonical path that was checked is the one the turn reads, so a link swapped in
// after the check cannot make it read another file.
std::optional<std::string> checked_inbox_file(const std::string& path) {
  std::error_code ec;
  const fs::path inbox = fs::canonical(inbox_dir(), ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(path, ec);
  if (ec || file.parent_path() != inbox) return std::nullopt;
  const fs::file_status own = fs::symlink_status(path, ec);
  if (ec || fs::is_directory(own) || fs::is_symlink(own)) return std::nullopt;
  return file.string();
}

std::string chat_model(const Settings& settings, const std::string& provider) {
  if (provider.empty() || provider == "anthropic") {
    std::string model = trim_space(settings.model);
    return model.empty() ? "claude-opus-5" : model;
  }
  if (const auto it = settings.chatModels.find(provider); it != settings.chatModels.end()) {
    std::string model = trim_space(it->second);
    if (!model.empty()) return model;
  }
  const CloudProviderSpec* row = cloud_provider_spec(provider);
  return row ? std::string(row->default_model) : "";
}

std::expected<Json, std::string> chat_send(const std::string& query, std::optional<ChatContext> context, Chat& chat) {
  const Settings settings = settings_snapshot();
  if (context && context->kind == ChatContext::Kind::file) {
    auto checked = checked_inbox_file(context->path);
    if (!checked) return std::unexpected(translate("Only a file dropped on the island can be sent with a question."));
    context->path = std::move(*checked);
  }
  const std::string& provider = settings.chatProvider;
  const std::string model = chat_model(settings, provider);
  std::expected<std::string, std::string> answer;
  if (provider.empty() || provider == "anthropic") {
    answer = claude_chat(query, context, chat, model);
  } else if (const CloudProviderSpec* row = cloud_provider_spec(provider)) {
    answer = openai_compat_chat(query, context, chat, *row, model);
  } else if (const auto server = local_provider_label(settings, provider)) {
    answer = local_chat(query, context, chat, *server, model,
                        [](const std::string& text) { emit_island("chat-delta", Json(text)); });
  } else {
    return std::unexpected("Unknown chat provider: " + provider);
  }
  if (!answer) return std::unexpected(answer.error());
  return Json{{"text", *answer}};
}

// The island's conversation; a dispatcher without it answers as for any state not managed.
std::shared_ptr<Chat> island_chat(Command& c) {
  auto chat = c.dispatcher->states()->get<Chat>("chat");
  if (!chat) c.reply.fail(state_not_managed("chat", c.name));
  return chat;
}

// Runs a blocking body on the blocking-task pool and answers with its result.
void run_blocking(Command& c, std::function<std::expected<Json, std::string>()> body) {
  boost::asio::post(c.dispatcher->runtime().blocking(), [body = std::move(body), reply = c.reply] {
    try {
      auto result = body();
      if (result) return reply.ok(*result);
      reply.fail(std::move(result.error()));
    } catch (const std::exception& e) {
      reply.fail(e.what());
    }
  });
}

}  // namespace

void register_voice_commands(Dispatcher& d) {
  d.states()->manage("chat", std::make_shared<Chat>());
  d.states()->manage("phone_chat", std::make_shared<Chat>());

  d.register_command("chat_send", [](Command& c) {
    auto context = read_chat_context(c.args.value("context"));
    if (!context) return c.reply.fail(invalid_args("context", c.name, context.error()));
    auto chat = island_chat(c);
    if (!chat) return;
    // The turn waits for the provider's answer: it runs on the blocking-task pool.
    boost::asio::post(c.dispatcher->runtime().blocking(),
                      [query = c.args.text("query"), context = std::move(*context), chat = std::move(chat),
                       reply = c.reply]() mutable {
                        try {
                          auto result = chat_send(query, std::move(context), *chat);
                          if (result) return reply.ok(*result);
                          reply.fail(std::move(result.error()));
                        } catch (const std::exception& e) {
                          reply.fail(e.what());
                        }
                      });
  });

  d.register_command("chat_reset", [](Command& c) {
    auto chat = island_chat(c);
    if (!chat) return;
    reset_chat(*chat);
    c.reply.ok();
  });

  d.register_command("chat_models", [](Command& c) {
    run_blocking(c, [provider = c.args.text("provider")]() -> std::expected<Json, std::string> {
      auto models = chat_models(provider, settings_snapshot());
      if (!models) return std::unexpected(models.error());
      return model_choices_json(*models);
    });
  });

  d.register_command("local_connect", [](Command& c) {
    run_blocking(c, [provider = c.args.text("provider"), url = c.args.text("url")] { return local_connect(provider, url); });
  });

  d.register_command("local_set_key", [](Command& c) {
    auto stored = local_set_key(c.args.text("url"), c.args.text("key"));
    if (!stored) return c.reply.fail(std::move(stored.error()));
    c.reply.ok();
  });

  d.register_command("voice_done", [](Command& c) {
    voice_done(c.args.u64("id"), c.args.optional_text("text"));
    c.reply.ok();
  });

  // Runs on the blocking-task pool (the table's mode): the speech may take seconds.
  d.register_command("voice_say_native", [](Command& c) {
    voice_say_native(c.args.text("text"), c.args.optional_text("lang"));
    c.reply.ok();
  });
}
