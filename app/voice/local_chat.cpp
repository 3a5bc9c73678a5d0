/*
 * A chat question goes to an OpenAI-style server and its reply is streamed back. The typed address
 * is first reduced to one base URL, and the stored key is bound to the text of that URL, so it is
 * found again only for the server it was saved with. local_chat builds the messages from a
 * snapshot of the chat, posts them, cuts the byte stream into lines and gives the sink the growing
 * text with think blocks hidden. The turn is recorded only after a non-empty answer; a failure
 * comes back as message text and records nothing.
 */
#include "app/voice/local_chat.h"

#include <filesystem>
#include <fstream>

#include "app/foundation/http.h"
#include "app/foundation/json_read.h"
#include "app/foundation/secrets.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"
#include "app/voice/claude.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kTurnTimeout = std::chrono::seconds(300);
// Tied to kFileChars: a UTF-8 character has at most 4 bytes, and 24,000 times 4 is 96,000, so a
// longer file's head can fill the character limit whatever its script.
constexpr size_t kFileBytes = 96'000;
constexpr size_t kFileChars = 24'000;

std::string translated_label(const LocalServer& server) {
  if (server.provider == "ollama") return translate("Ollama");
  if (server.provider == "lmstudio") return translate("LM Studio");
  return translate("OpenAI-compatible server");
}

std::string trim_end(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const size_t end = text.find_last_not_of(ws);
  return end == std::string_view::npos ? "" : std::string(text.substr(0, end + 1));
}

// A path made only of slashes becomes "".
std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one; a
// sequence cut by the end of the text reports -1.
int utf8_sequence(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  int n = 0;
  if (lead < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes and cannot lead, 0xC0 and 0xC1 could only start overlong
  // forms, and leads above 0xF4 would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
  else return 0;
  for (int k = 1; k < n; ++k) {
    // Reached only when the bytes so far were right: E2 82 at the end of the text gives -1, while
    // E2 41 gives 0.
    if (i + k >= s.size()) return -1;
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Some leads narrow the range of the second byte: E0 80 and F0 80 would be overlong forms, ED
    // A0 starts the surrogates at U+D800, and F4 90 would be U+110000.
    if (k == 1) {
      if (lead == 0xE0 && c < 0xA0) return 0;
      if (lead == 0xED && c > 0x9F) return 0;
      if (lead == 0xF0 && c < 0x90) return 0;
      if (lead == 0xF4 && c > 0x8F) return 0;
    }
  }
  return n;
}

// A text file's first bytes as text: nullopt when it cannot be read, is empty or is not UTF-8 (a
// character cut by the byte limit is dropped).
std::optional<std::string> read_text_head(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kFileBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets eof and fail but not bad, so it passes here, and gcount()
  // gives its real length.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.empty()) return std::nullopt;
  for (size_t i = 0; i < bytes.size();) {
    const int n = utf8_sequence(bytes, i);
    if (n == 0) return std::nullopt;
    // The text ends inside this character. Everything before i has been checked, so cutting there
    // leaves whole characters only.
    if (n < 0) {
      bytes.resize(i);
      break;
    }
    i += static_cast<size_t>(n);
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// Goes by the extension alone, in any case of letters; the file is not opened.
bool is_image_or_pdf(const std::string& path) {
  const std::string ext = ascii_lower(fs::path(path).extension().string());
  return ext == ".jpeg" || ext == ".webp" || ext == ".pdf" || ext == ".jpg" || ext == ".png" || ext == ".gif";
}

}  // namespace

// An unknown provider gives nullopt. Only "custom" looks up a stored key; for the other two
// local_chat sends its placeholder.
std::optional<LocalServer> local_provider_label(const Settings& settings, std::string_view provider) {
  if (provider == "ollama") return LocalServer{"ollama", settings.ollamaUrl, std::nullopt, "Ollama"};
  if (provider == "lmstudio") return LocalServer{"lmstudio", settings.lmstudioUrl, std::nullopt, "LM Studio"};
  if (provider != "custom") return std::nullopt;
  LocalServer server{"custom", settings.customUrl, std::nullopt, "OpenAI-compatible server"};
  // A bad address is not reported here: it only leaves the key unset, and local_server_url returns
  // the message when the server is used.
  if (auto url = validate_server_url(settings.customUrl)) server.key = read_bound_key(*url);
  return server;
}

// An empty address is caught first, so that the message names the server to connect and not just a
// missing address.
std::expected<Url, std::string> local_server_url(const LocalServer& server) {
  if (trim_space(server.address).empty())
    return std::unexpected(
        translate("Connect {name} in Settings → Local models first.", {{"name", translated_label(server)}}));
  return validate_server_url(server.address);
}

// Different spellings of one server must end in the same URL here, because read_bound_key compares
// its text exactly. A change to these steps can make keys saved earlier unfindable.
std::expected<Url, std::string> validate_server_url(std::string_view address) {
  const std::string trimmed = trim_space(address);
  if (trimmed.empty()) return std::unexpected(translate("Enter the server address first."));
  // Without a scheme, "localhost:1234" would be parsed with "localhost" as the scheme.
  const std::string text = trimmed.find("://") == std::string::npos ? "http://" + trimmed : trimmed;
  const auto invalid = [&] { return std::unexpected(translate("Not a valid address: {address}", {{"address", trimmed}})); };
  auto url = Url::parse(text);
  if (!url) return invalid();
  const std::string scheme = ascii_lower(url->scheme());
  if (scheme != "http" && scheme != "https")
    return std::unexpected(translate("The address must start with http:// or https://."));
  // local_chat shows the address in its error text and local_set_key stores it, so a password in
  // it would turn up in both. Empty parts are let through.
  if ((url->user() && !url->user()->empty()) || (url->password() && !url->password()->empty()))
    return std::unexpected(translate("Leave the user name and password out of the address."));
  if (!url->host()) return invalid();
  // The names of this computer become one host, so a key saved under one of them is also found
  // under another.
  if (is_this_computer(*url)) url->set_host("127.0.0.1");

  std::string path = strip_trailing_slashes(url->path());
  // "/api" goes before "/v1": "/v1/api/" becomes "/v1" and then "", while "/api/v1" keeps its
  // "/api". Other path prefixes stay, and local_chat adds its own "v1/" behind them.
  if (path.ends_with("/api")) path = strip_trailing_slashes(path.substr(0, path.size() - 4));
  if (path.ends_with("/v1")) path = strip_trailing_slashes(path.substr(0, path.size() - 3));
  url->set_path(path);
  // The endpoint's path is later appended to the URL's text, so a query or fragment left here
  // would swallow it.
  url->clear_query();
  url->clear_fragment();
  return std::move(*url);
}

// Over plain http to another machine the key would cross the network unencrypted.
bool key_may_be_sent(const Url& url) { return ascii_lower(url.scheme()) == "https" || is_this_computer(url); }

// The form in which a key's address is both stored and compared, so the two sides have to keep
// using it together.
std::string url_without_slash(const Url& url) { return strip_trailing_slashes(url.text()); }

// Exactly one slash joins the parts, however many either side brings.
std::string join_url_path(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

// Expects a URL that came out of validate_server_url. A missing, malformed or empty entry counts
// as no key.
std::optional<std::string> read_bound_key(const Url& url) {
  const auto stored = api_secret(kBoundKeySecret);
  if (!stored) return std::nullopt;
  const Json entry = read_json_or_discarded(*stored);
  if (!entry.is_object()) return std::nullopt;
  const auto u = entry.find("url");
  const auto k = entry.find("key");
  if (u == entry.end() || k == entry.end() || !u->is_string() || !k->is_string()) return std::nullopt;
  // The stored address must match as a whole: a key saved for port 1234 is not given out for port
  // 8080 of the same host.
  if (!key_may_be_sent(url) || u->get<std::string>() != url_without_slash(url)) return std::nullopt;
  std::string key = k->get<std::string>();
  if (key.empty()) return std::nullopt;
  return key;
}

// An empty key is accepted and stored, and read_bound_key then reports none.
std::expected<void, std::string> local_set_key(std::string_view url, std::string_view key) {
  auto checked = validate_server_url(url);
  if (!checked) return std::unexpected(checked.error());
  if (!key_may_be_sent(*checked))
    return std::unexpected(translate("A key is only sent over https, or to a server on this computer."));
  const Json entry{{"url", url_without_slash(*checked)}, {"key", trim_space(key)}};
  // With `replace`, bytes that are not UTF-8 become the replacement character; the default handler
  // would throw.
  return set_api_secret(kBoundKeySecret, entry.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The context goes only into the first question. A file that is an image or PDF, or whose text
// cannot be read, is represented by its name.
std::string text_question_content(bool first_question, const std::optional<ChatContext>& context,
                                  const std::string& question) {
  if (!first_question || !context) return question;
  if (context->kind == ChatContext::Kind::window)
    return context_line(context->app_name, context->title, context->url) + "\n\n" + question;
  const std::string named = "File: " + context->name + "\n\n" + question;
  if (is_image_or_pdf(context->path)) return named;
  const auto text = read_text_head(context->path);
  if (!text) return named;
  size_t end = 0;
  size_t chars = 0;
  // Counts characters, not bytes, so the cut cannot split one. read_text_head let only whole
  // sequences through, so each step is 1 to 4 bytes. Of 30,000 ASCII letters 24,000 are kept and
  // the mark is added.
  while (end < text->size() && chars < kFileChars) {
    end += static_cast<size_t>(utf8_sequence(*text, end));
    ++chars;
  }
  std::string kept = text->substr(0, end);
  if (end < text->size()) kept += "\n[truncated]";
  return "File: " + context->name + "\nFile contents:\n" + kept + "\n\n" + question;
}

// Lines with nothing to use give an empty StreamLine: blank ones, other fields, "[DONE]", broken
// JSON, and deltas without text.
StreamLine parse_stream_line(std::string_view line) {
  if (line.size() <= 4 || !line.starts_with("data:")) return {};
  std::string_view rest = line.substr(5);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' ||
                           rest.front() == '\n' || rest.front() == '\f' || rest.front() == '\v'))
    rest.remove_prefix(1);
  if (rest == "[DONE]") return {};
  const Json parsed = read_json_or_discarded(rest);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  // Looked for before the choices, since a server can still fail after it has answered with status
  // 200.
  const Json::json_pointer error_at("/error/message");
  if (parsed.contains(error_at) && parsed.at(error_at).is_string())
    return {StreamLine::Kind::error, parsed.at(error_at).get<std::string>()};
  const auto choices = parsed.find("choices");
  if (choices == parsed.end() || !choices->is_array() || choices->empty()) return {};
  const Json::json_pointer content_at("/0/delta/content");
  // A delta may hold only a role or a null content; neither is a piece of text.
  if (choices->contains(content_at) && choices->at(content_at).is_string())
    return {StreamLine::Kind::piece, choices->at(content_at).get<std::string>()};
  return {};
}

// Only closed blocks are removed: "<think>a</think>Hi" gives "Hi". An opening tag without its end
// stays with all that follows, so a final answer is not lost to it. The 7 and 8 below are the
// lengths of the two tags.
std::string strip_think_blocks(std::string_view text) {
  std::string out;
  size_t from = 0;
  while (true) {
    const size_t open = text.find("<think>", from);
    if (open == std::string_view::npos) break;
    const size_t close = text.find("</think>", open + 7);
    if (close == std::string_view::npos) break;
    out.append(text.substr(from, open - from));
    from = close + 8;
  }
  out.append(text.substr(from));
  return trim_space(out);
}

// For text still growing: an open block is hidden up to the end, so "Hi <think>ab" shows "Hi"
// until the closing tag arrives.
std::string visible_reply_text(std::string_view text) {
  const std::string stripped = strip_think_blocks(text);
  const size_t open = stripped.find("<think>");
  if (open == std::string::npos) return stripped;
  return trim_space(std::string_view(stripped).substr(0, open));
}

std::expected<std::string, std::string> local_chat(const std::string& question,
                                                   const std::optional<ChatContext>& context, Chat& chat,
                                                   const LocalServer& server, const std::string& model,
                                                   const ReplySink& sink) {
  auto url = local_server_url(server);
  if (!url) return std::unexpected(url.error());
  if (model.empty()) return std::unexpected(translate("Pick a model above the chat box first."));
  // Taken once and passed on to record_chat_turn, so the request and the recorded turn rest on the
  // same view of the chat.
  const ChatSnapshot snapshot = chat_snapshot(chat, server.provider);
  Json user_message{{"role", "user"}, {"content", text_question_content(snapshot.first_question, context, question)}};
  Json messages = Json::array({Json{{"role", "system"}, {"content", chat_system_prompt(false)}}});
  for (const Json& m : snapshot.history) messages.push_back(m);
  messages.push_back(user_message);
  const Json body{{"model", model}, {"messages", std::move(messages)}, {"stream", true}, {"max_tokens", 4096}};

  auto client = chat_http_client(*url, kTurnTimeout);
  if (!client) return std::unexpected(client.error());
  const std::string address = url_without_slash(*url);
  const auto unreachable = [&] {
    return std::unexpected(translate("Cannot reach {url}. Is the server running?", {{"url", address}}));
  };
  HttpRequest request;
  request.method = "POST";
  request.url = join_url_path(url->text(), "v1/chat/completions");
  // The Authorization header is always sent, with this placeholder when there is no key.
  const std::string key = server.key && !server.key->empty() ? *server.key : "ollama";
  request.headers = {{"Authorization", "Bearer " + key}, {"content-type", "application/json"}};
  request.body = json_body_text(body);
  auto response = client->send(request);
  if (!response) return unreachable();

  const long status = response->status();
  // Taken as a missing model before the general case, so the server's own text for a 404 is not
  // shown.
  if (status == 404)
    return std::unexpected(translate("{model} isn't installed. Pick another model above the chat box.", {{"model", model}}));
  if (status < 200 || status > 299) {
    const std::string detail = error_detail(read_body_capped(*response, kModelErrorCap).value_or(""));
    return std::unexpected(detail.empty() ? "HTTP " + std::to_string(status) : detail);
  }

  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Dated back by one interval, so the first piece is shown without delay. The test keeps the time
  // from falling before the clock's epoch.
  Clock::time_point last_emit =
      now.time_since_epoch() >= kDeltaInterval ? now - std::chrono::duration_cast<Clock::duration>(kDeltaInterval) : now;
  std::string pending;
  std::string received;
  while (true) {
    auto chunk = response->next_chunk();
    if (!chunk) return unreachable();
    // The outer value is missing when the connection broke, the inner one when the stream ended
    // normally. A break discards the text received so far.
    if (!*chunk) {
      // The last line may come without a newline. The sink is then called whatever the interval
      // says, so it gets the complete text.
      const StreamLine last = parse_stream_line(trim_end(platform::utf8_lossy(pending)));
      if (last.kind == StreamLine::Kind::piece) received += last.text;
      if (sink) sink(visible_reply_text(received));
      break;
    }
    pending += **chunk;
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      // Decoded only as a whole line: a chunk may end inside a character, but a newline byte is
      // never part of a longer UTF-8 sequence. The trim also takes the "\r" of a CRLF ending.
      const std::string line = trim_end(platform::utf8_lossy(std::string_view(pending).substr(0, newline + 1)));
      pending.erase(0, newline + 1);
      const StreamLine parsed = parse_stream_line(line);
      if (parsed.kind == StreamLine::Kind::error) return std::unexpected(parsed.text);
      if (parsed.kind == StreamLine::Kind::piece) received += parsed.text;
    }
    // After the inner loop `pending` holds only an unfinished line, so the first limit stops a
    // line that never ends and the second the answer as a whole.
    if (pending.size() > kStreamLineCap || received.size() > kStreamAnswerCap)
      return std::unexpected(translate("The server's answer is too large."));
    if (Clock::now() - last_emit >= kDeltaInterval) {
      // The sink gets the whole text so far, not just the new piece.
      if (sink) sink(visible_reply_text(received));
      last_emit = Clock::now();
    }
  }

  std::string answer = strip_think_blocks(received);
  // Tested after stripping, so a reply made only of closed think blocks counts as no answer.
  if (answer.empty()) return std::unexpected(translate("No response text."));
  // The answer is recorded without its closed think blocks. user_message can be moved now, because
  // `messages` received its own copy.
  record_chat_turn(chat, snapshot, std::move(user_message), Json{{"role", "assistant"}, {"content", answer}},
                   question_display_text(snapshot.first_question, context, question), answer);
  return answer;
}
