/*
 * Runs one spoken question through Claude and gives back the text to read aloud.
 * voice_brain_turn() adds the question to the conversation, then alternates requests and tool runs
 * until a reply stops asking for tools, a request fails or the request limit is reached. Each
 * request goes through run_request() to voice_claude_turn(), which may try a second model. The
 * conversation's message list is the shared state: it is changed in place and has to stay a
 * sequence the next request can send, so trimming and the clean-up after failures work on it
 * directly.
 */
#include "app/voice/brain.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <ctime>
#include <cstdio>
#include <optional>

#include "app/foundation/log.h"
#include "app/foundation/secrets.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/translate.h"
#include "app/flow/text.h"
#include "app/voice/claude.h"

namespace {

// Tool results also go out with the role "user", but their content is an array; string content is
// what marks a real question.
bool is_question(const Json& message) {
  return message.is_object() && message.value("role", "") == "user" && message.contains("content") &&
         message["content"].is_string();
}

// The role need not be checked: replies and tool results are stored with array content, so a
// string at the end is the question itself.
bool ends_with_question(const Json& messages) {
  return !messages.empty() && messages.back().is_object() && messages.back().contains("content") &&
         messages.back()["content"].is_string();
}

// The oldest kept message is a question: the newest question always qualifies.
void keep_last_messages(Json& messages) {
  if (messages.size() <= kVoiceMaxMessages) return;
  // With a limit of 4 and 7 messages the search starts at index 3; if that is a reply and index 4
  // a question, 3 messages stay. Starting on tool results would leave them without the call they
  // answer.
  size_t first = messages.size() - kVoiceMaxMessages;
  while (first < messages.size() && !is_question(messages[first])) ++first;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first));
}

// A reply that ends the turn with a tool call nobody will answer would break the next request.
void drop_dangling_tool_call(Json& messages) {
  // Needed when a reply holds a tool_use block but stopped for another reason than "tool_use", for
  // example at the token limit, so no results followed it. The whole message goes, its text
  // included; the caller has already copied that text into its answer.
  if (messages.empty()) return;
  const Json& last = messages.back();
  if (!last.is_object() || last.value("role", "") != "assistant") return;
  const auto content = last.find("content");
  if (content == last.end() || !content->is_array()) return;
  for (const Json& block : *content) {
    if (block.is_object() && block.value("type", "") == "tool_use") {
      messages.erase(messages.end() - 1);
      return;
    }
  }
}

std::tm local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

// One request on an io_context of its own, run to completion on this thread.
std::expected<Json, std::string> run_request(const std::string& system, const Json& messages, const Json& tools,
                                             const std::string& model) {
  // run() returns once the posted handler has finished, so `result` is set before it is
  // dereferenced and the captured references outlive their use.
  boost::asio::io_context io(1);
  std::optional<std::expected<Json, std::string>> result;
  boost::asio::post(io, [&] { result = voice_claude_turn(system, messages, tools, model); });
  io.run();
  return std::move(*result);
}

}  // namespace

std::string voice_system_prompt(const std::tm& local, std::string_view pills) {
  std::string prompt =
      "You are Nubix, a voice assistant living at the top of the screen of the user's Linux computer, a bit like "
      "Jarvis: quick, warm, a little playful. It is ";
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 print as "2000-01".
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  prompt += stamp;
  prompt += ".\n";
  prompt +=
      "Everything you write is read aloud: answer in the language the user spoke, in one or two short sentences, no "
      "markdown, no lists, no emojis, no links.\n"
      "Act with the tools instead of describing: pills, music, service_info for the user's own data, open_app, "
      "prepare_email, and web_search for anything current (weather, news, scores, prices, facts you are not sure "
      "of). Never invent the user's data.\n"
      "Email: gather the recipient's address, the subject and what to say (write the text yourself from what the "
      "user wants to say, in the language they used), asking for what is missing one short question at a time, then "
      "call prepare_email. The email is never sent by you: the user checks it in their mail app and sends it.\n"
      "When you need an answer from the user, end with one short question. Otherwise never end with a question.\n";
  prompt += "Pills: ";
  prompt += pills;
  return prompt;
}

std::expected<Json, std::string> ask_claude_tools(std::string_view model, const std::string& system,
                                                  const Json& messages, const Json& tools) {
  // Key and endpoint are checked first, so a missing one comes back as an error text without any
  // request being sent.
  const auto key = api_secret("anthropic-api-key");
  if (!key) return std::unexpected(translate("API key missing. Open settings."));
  const auto& endpoint = claude_endpoint();
  if (!endpoint) return std::unexpected(endpoint.error());
  Json body = Json::object();
  body["model"] = std::string(model);
  body["max_tokens"] = 1024;
  body["system"] = system;
  body["messages"] = messages;
  body["tools"] = tools;
  return claude_post(*endpoint, *key, body, kVoiceRequestLimit);
}

std::expected<Json, std::string> voice_claude_turn(const std::string& system, const Json& messages, const Json& tools,
                                                   const std::string& configured_model) {
  // Any error of the first model leads to the second try, unless no model is configured. The first
  // error then goes only into the log, and the caller sees the second result.
  auto reply = ask_claude_tools(kVoiceFirstModel, system, messages, tools);
  if (reply || configured_model.empty()) return reply;
  app_log("voice: " + reply.error() + "; the chat's model instead");
  return ask_claude_tools(configured_model, system, messages, tools);
}

std::expected<BrainAnswer, std::string> voice_brain_turn(VoiceConversation& conversation, const std::string& question,
                                                         const VoiceBrainEnv& env) {
  const auto now = env.now ? env.now() : std::chrono::steady_clock::now();
  // The pause is measured from the previous question, not from its answer, and a turn that fails
  // counts too.
  if (now - conversation.last_question > kVoiceForgetAfter) conversation.messages = Json::array();
  conversation.last_question = now;
  Json& messages = conversation.messages;
  if (!messages.is_array()) messages = Json::array();
  messages.push_back(Json{{"role", "user"}, {"content", question}});
  // Has to follow the push: the new question is what guarantees that the trimming finds a place to
  // stop.
  keep_last_messages(messages);

  // A failed pill listing does not end the turn; the prompt then just has nothing after "Pills: ".
  const std::string pills = voice_ask("pills", Json{{"action", "list"}}, env.tools.island_wait).value_or("");
  const std::string system = voice_system_prompt(local_now(), pills);
  const Json tools = voice_tools_schema();
  const std::string model = env.configured_model ? env.configured_model() : settings_snapshot().model;

  bool acted = false;
  std::string answer;
  for (int request = 1; request <= kVoiceMaxRequests; ++request) {
    auto reply = run_request(system, messages, tools, model);
    if (!reply) {
      app_log("voice: Claude turn failed: " + reply.error());
      // On a failed first request the question is taken back out, so it does not stay unanswered
      // in the history. After a tool round the last message is an array and everything stays.
      if (ends_with_question(messages)) messages.erase(messages.end() - 1);
      // Something has already been done for the user, so the turn counts as a success with nothing
      // to say.
      if (acted) return BrainAnswer{"", true};
      return std::unexpected(reply.error());
    }
    const Json* found = reply->is_object() && reply->contains("content") ? &(*reply)["content"] : nullptr;
    const Json content = found && found->is_array() ? *found : Json::array();
    // The reply is stored with all its blocks, because the tool results sent next refer to its
    // tool_use ids.
    messages.push_back(Json{{"role", "assistant"}, {"content", content}});

    std::string joined;
    bool first = true;
    for (const Json& block : content) {
      if (!block.is_object() || block.value("type", "") != "text") continue;
      const auto text = block.find("text");
      if (text == block.end() || !text->is_string()) continue;
      if (!first) joined += ' ';
      joined += text->get<std::string>();
      first = false;
    }
    // The last reply with words wins: "Looking it up." beside a tool call is replaced by a later
    // "It is sunny.", but stays if the later reply is blank.
    if (!trim_white_space(joined).empty()) answer = std::move(joined);

    const auto stop_it = reply->is_object() ? reply->find("stop_reason") : reply->end();
    const std::string stop =
        reply->is_object() && stop_it != reply->end() && stop_it->is_string() ? stop_it->get<std::string>() : "end_turn";
    // Claude continues a paused reply from where it stands at the end of the conversation.
    if (stop == "pause_turn") continue;

    if (stop != "tool_use") break;
    Json results = Json::array();
    for (const Json& block : content) {
      // Each tool_use block gets a result, even one without a name or input, since the API rejects
      // a call left unanswered.
      if (!block.is_object() || block.value("type", "") != "tool_use") continue;
      const auto name_it = block.find("name");
      const std::string name = name_it != block.end() && name_it->is_string() ? name_it->get<std::string>() : "";
      const Json input = block.contains("input") ? block["input"] : Json(nullptr);
      VoiceToolResult result = run_voice_tool(name, input, env.tools);
      acted = acted || result.acted;
      Json tool_result = Json::object();
      tool_result["type"] = "tool_result";
      tool_result["tool_use_id"] = block.contains("id") ? block["id"] : Json(nullptr);
      tool_result["content"] = std::move(result.text);
      results.push_back(std::move(tool_result));
    }
    if (results.empty()) break;
    messages.push_back(Json{{"role", "user"}, {"content", std::move(results)}});
  }
  drop_dangling_tool_call(messages);
  return BrainAnswer{clean_spoken_answer(answer), acted};
}

// Drops markdown marks and bracketed text, then joins the words with single spaces: "**Hi** [1]
// there" becomes "Hi there". Working on bytes is fine here, as these ASCII characters never occur
// inside a multi-byte UTF-8 character.
std::string clean_spoken_answer(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  int depth = 0;
  for (char c : text) {
    if (c == '#' || c == '*' || c == '_' || c == '`') continue;
    if (c == '[') {
      ++depth;
      continue;
    }
    // A ']' without an open '[' is kept as ordinary text, and the depth never falls below zero.
    if (c == ']' && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0) kept += c;
  }
  // Words are separated by Unicode white space, as the rest of the speech code counts them.
  const std::u32string chars = to_u32(kept);
  std::u32string out;
  size_t at = 0;
  while (at < chars.size()) {
    while (at < chars.size() && is_white_space(chars[at])) ++at;
    const size_t start = at;
    while (at < chars.size() && !is_white_space(chars[at])) ++at;
    // Trailing white space leaves an empty word at the end, which must not add a space.
    if (at > start) {
      if (!out.empty()) out += U' ';
      out.append(chars, start, at - start);
    }
  }
  return to_utf8(out);
}
