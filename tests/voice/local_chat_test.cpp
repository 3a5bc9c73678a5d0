// The local model servers' chat against a loopback fake: the address rules, the bound key, the
// question's content, the stream (chunked, split and CRLF lines, the throttle, the thinking
// removed) and every failure text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/foundation/identity.h"
#include "app/voice/local_chat.h"
#include "tests/voice/chat_world.h"
#include "tests/voice/fake_local_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test::chat_world;
using test::delta_line;
using test::FakeLocalServer;
using test::plain_answer;
using test::sse_answer;

// Checks the chat with a local model server, from the parsing helpers up to whole turns. The
// fixture's ask sends a question to a fake server that plays back timed pieces, and records each
// text the callback gets together with its time, so a test can compare the answer, the emissions
// and the request. One Chat lives through a test, so turns build on each other there and a failed
// one must leave it as it was. closed_port returns the port of a fake whose lifetime has already
// ended, for the case where nobody listens.
int closed_port() {
  FakeLocalServer gone;
  return gone.port();
}

// The result is dereferenced unchecked, so the provider id has to be one that local_provider_label
// knows.
LocalServer ollama_at(const std::string& address) {
  Settings s;
  s.ollamaUrl = address;
  return *local_provider_label(s, "ollama");
}

LocalServer custom_at(const std::string& address) {
  Settings s;
  s.customUrl = address;
  return *local_provider_label(s, "custom");
}

// The time is kept next to the text so that the gaps between updates can be measured once the call
// has returned.
struct Emission {
  std::chrono::steady_clock::time_point at;
  std::string text;
};

class LocalChat : public ::testing::Test {
 protected:
  // The chat world is shared by reference, so a key stored by an earlier test would otherwise
  // still be bound here.
  void SetUp() override { world.key(std::string(kBoundKeySecret), ""); }

  // Clears the earlier emissions first, so the checks after a call see that call's updates alone.
  // The chat is not cleared: a second ask in the same test carries the history of the first.
  std::expected<std::string, std::string> ask(const LocalServer& server, const std::string& model = "m",
                                              const std::string& question = "Hi") {
    emitted.clear();
    return local_chat(question, std::nullopt, chat, server, model, [this](const std::string& text) {
      emitted.push_back({std::chrono::steady_clock::now(), text});
    });
  }

  test::ChatWorld& world = chat_world();
  FakeLocalServer server;
  Chat chat;
  std::vector<Emission> emitted;
};

TEST(LocalServerAddress, ValidateServerUrl) {
  // A missing scheme becomes http, and both localhost and [::1] become 127.0.0.1. Query and
  // fragment are dropped, and one trailing /v1 or /api goes with them, but only one: /x/api/v1
  // ends as /x/api, not /x.
  const std::pair<std::string, std::string> good[] = {
      {"localhost:11434", "http://127.0.0.1:11434/"},
      {"  localhost:11434/api/  ", "http://127.0.0.1:11434/"},
      {"http://localhost:1234/v1/", "http://127.0.0.1:1234/"},
      {"http://[::1]:8080/x/api/v1", "http://127.0.0.1:8080/x/api"},
      {"https://models.example/base/v1?x=1#top", "https://models.example/base"},
      {"192.168.1.5:8080", "http://192.168.1.5:8080/"},
  };
  for (const auto& [input, expected] : good) {
    auto url = validate_server_url(input);
    ASSERT_TRUE(url) << input << ": " << url.error();
    EXPECT_EQ(url->text(), expected) << input;
  }
  // The address is trimmed before it is checked, so the last case quotes it in the error without
  // its outer spaces.
  const std::pair<std::string, std::string> bad[] = {
      {"   ", "Enter the server address first."},
      {"ftp://host/", "The address must start with http:// or https://."},
      {"http://user:pw@localhost:1", "Leave the user name and password out of the address."},
      {"http://", "Not a valid address: http://"},
      {" http://a b ", "Not a valid address: http://a b"},
  };
  for (const auto& [input, error] : bad) EXPECT_EQ(validate_server_url(input).error(), error) << input;

  // Slashes on both sides of the seam collapse into one, however many the base ends with.
  EXPECT_EQ(join_url_path("http://h:1//", "/v1/models"), "http://h:1/v1/models");
  EXPECT_EQ(local_server_url(ollama_at(" ")).error(), "Connect Ollama in Settings → Local models first.");
}

TEST(LocalStream, LinesAndThinking) {
  // An error wins over a piece in the same object. An empty content string is still a piece, while
  // a delta without content is nothing. The prefix is case-sensitive and the space after it
  // optional, and broken JSON is skipped instead of ending the stream.
  const std::tuple<std::string, StreamLine::Kind, std::string> lines[] = {
      {R"(data: {"choices":[{"delta":{"content":"Hi"}}]})", StreamLine::Kind::piece, "Hi"},
      {R"(data:{"choices":[{"delta":{"content":""}}]})", StreamLine::Kind::piece, ""},
      {R"(data: {"error":{"message":"model crashed"},"choices":[{"delta":{"content":"x"}}]})", StreamLine::Kind::error,
       "model crashed"},
      {"data: [DONE]", StreamLine::Kind::none, ""},
      {"Data: {}", StreamLine::Kind::none, ""},
      {"data:", StreamLine::Kind::none, ""},
      {": keep-alive", StreamLine::Kind::none, ""},
      {"data: {not json", StreamLine::Kind::none, ""},
      {R"(data: {"choices":[{"delta":{"role":"assistant"}}]})", StreamLine::Kind::none, ""},
  };
  for (const auto& [line, kind, text] : lines) {
    const StreamLine parsed = parse_stream_line(line);
    EXPECT_EQ(parsed.kind, kind) << line;
    EXPECT_EQ(parsed.text, text) << line;
  }

  // Both functions remove closed blocks and trim the result. They differ on a block still open:
  // strip_think_blocks keeps it, while visible_reply_text cuts from the opening tag on, so "Sure.
  // <think>more" shows as "Sure." while the stream is still running. A closing tag with no opening
  // one is ordinary text to both.
  const std::tuple<std::string, std::string, std::string> texts[] = {
      // text, strip_think_blocks, visible_reply_text
      {"<think>plan", "<think>plan", ""},
      {"<think>plan</think> Hello", "Hello", "Hello"},
      {" a<think>x</think>b<think>y</think>c ", "abc", "abc"},
      {"Sure. <think>more", "Sure. <think>more", "Sure."},
      {"<think>a</think><think>b", "<think>b", ""},
      {"</think> odd", "</think> odd", "</think> odd"},
  };
  for (const auto& [text, stripped, visible] : texts) {
    EXPECT_EQ(strip_think_blocks(text), stripped) << text;
    EXPECT_EQ(visible_reply_text(text), visible) << text;
  }
}

TEST_F(LocalChat, StreamedTurnRequestAndThrottle) {
  // Pieces 25 ms apart; a line split over two chunks; a "[DONE]" line; the thinking first.
  std::vector<test::Piece> pieces = {
      {delta_line("<think>"), 0ms},
      {delta_line("pondering"), 25ms},
      {delta_line("</think>"), 25ms},
  };
  const char* words[] = {"Hello", " there", ",", " friend", " of", " mine", "."};
  for (const char* w : words) pieces.push_back({delta_line(w), 25ms});
  const std::string split = delta_line(" Bye");
  // The first nine bytes of the line travel alone, so the reader has to hold an unfinished line
  // until the rest comes 25 ms later.
  pieces.push_back({split.substr(0, 9), 25ms});
  pieces.push_back({split.substr(9), 25ms});
  pieces.push_back({"data: [DONE]\r\n", 25ms});
  server.on("POST /v1/chat/completions", sse_answer(pieces));

  auto answer = ask(ollama_at("localhost:" + std::to_string(server.port())));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Hello there, friend of mine. Bye");

  const std::string head = server.last_head();
  EXPECT_TRUE(head.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer ollama\r\n"), std::string::npos) << head;
  // Comparing the dumped text pins the order of the fields as well as their values, and a field
  // too many fails too.
  EXPECT_EQ(server.last_body().dump(),
            Json({{"model", "m"},
                  {"messages", Json::array({Json{{"role", "system"}, {"content", chat_system_prompt(false)}},
                                            Json{{"role", "user"}, {"content", "Hi"}}})},
                  {"stream", true},
                  {"max_tokens", 4096}})
                .dump());

  // Throttled to one event per 66 ms, the last one at the end with the whole answer; thinking never shown.
  ASSERT_GE(emitted.size(), 3u);
  // The loop stops short of the last update, which goes out when the stream ends however little
  // time has passed. With four updates, the gaps before the second and third are checked and the
  // one before the fourth is not.
  for (size_t i = 1; i + 1 < emitted.size(); ++i) EXPECT_GE(emitted[i].at - emitted[i - 1].at, 66ms) << i;
  EXPECT_EQ(emitted.back().text, "Hello there, friend of mine. Bye");
  // Each update carries the whole visible text so far, not just the new part, so it must be a
  // prefix of the final answer. Looking for "think" also catches a tag that leaks through while
  // its block is still open.
  for (const Emission& e : emitted) {
    EXPECT_EQ(e.text.find("think"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find("pondering"), std::string::npos) << e.text;
    EXPECT_TRUE(std::string("Hello there, friend of mine. Bye").starts_with(e.text)) << e.text;
  }

  // The turn is remembered: the next question carries it.
  server.on("POST /v1/chat/completions", sse_answer({{delta_line("Two") + "data: [DONE]", 0ms}}));
  ASSERT_TRUE(ask(ollama_at(server.address()), "m", "Again"));
  const Json messages = server.last_body()["messages"];
  // The four are the system prompt, "Hi", the first answer and "Again", so index 2 is the
  // remembered answer, stored without its thinking.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2].dump(), R"({"role":"assistant","content":"Hello there, friend of mine. Bye"})");
}

TEST_F(LocalChat, LastLineWithoutBreakAndThinkingOnly) {
  // This line is cut after 20 bytes: the first chunk ends inside it, and the second holds its
  // remainder plus a line that is never terminated. If the leftover text were not parsed at the
  // end of the body, " three" would be lost.
  const std::string two = delta_line(" two");
  std::string three = delta_line(" three");
  three.resize(three.size() - 2);  // the body ends without a line break
  server.on("POST /v1/chat/completions", sse_answer({{delta_line("One") + two.substr(0, 20), 0ms},
                                                     {two.substr(20) + three, 5ms}}));
  auto answer = ask(ollama_at(server.address()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "One two three");

  // Once the block is removed only spaces remain, and these trim to nothing, so the turn fails
  // although the server answered 200. A last update with empty text is still emitted.
  server.on("POST /v1/chat/completions", sse_answer({{delta_line("<think>just thinking</think>  "), 0ms}}));
  EXPECT_EQ(ask(ollama_at(server.address())).error(), "No response text.");
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().text, "");
  EXPECT_EQ(chat_snapshot(chat, "ollama").history.size(), 2u);  // the failed turn recorded nothing
}

TEST_F(LocalChat, Failures) {
  const LocalServer here = ollama_at(server.address());
  const std::string reach = "Cannot reach http://" + server.address() + ". Is the server running?";
  // A 404 is reported with the model's name in place of the server's message, and a 500 without a
  // message falls back to its status. An error in mid-stream fails the turn even though "Part" had
  // already arrived. The oversized case is a single line that never ends, so the limit has to hold
  // for text still waiting for its line break. In the dropped case the closing zero-length chunk
  // never comes, so the end of the connection does not count as a finished answer.
  const std::pair<std::vector<test::Piece>, std::string> cases[] = {
      {plain_answer(404, R"({"error":{"message":"model not found"}})"),
       "m isn't installed. Pick another model above the chat box."},
      {plain_answer(500, R"({"error":{"message":"out of memory"}})"), "out of memory"},
      {plain_answer(500, ""), "HTTP 500"},
      {sse_answer({{delta_line("Part"), 0ms}, {"data: {\"error\":{\"message\":\"context too long\"}}\r\n", 5ms}}),
       "context too long"},
      {sse_answer({{"data: " + std::string(1'100'000, 'x'), 0ms}}), "The server's answer is too large."},
      // The connection drops in the middle of the stream.
      {{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" "20\r\n" + delta_line("cut"), 0ms}}, reach},
  };
  for (const auto& [pieces, error] : cases) {
    server.on("POST /v1/chat/completions", pieces);
    auto answer = ask(here);
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error(), error);
  }
  // None of the six failures recorded a turn, so the next question still counts as the first.
  EXPECT_TRUE(chat_snapshot(chat, "ollama").first_question);

  const std::string down = "127.0.0.1:" + std::to_string(closed_port());
  EXPECT_EQ(ask(ollama_at(down)).error(), "Cannot reach http://" + down + ". Is the server running?");
  // The empty model name is the one case aimed at the running server, so the unchanged count shows
  // that it is refused before a request goes out.
  const size_t before = server.count();
  EXPECT_EQ(ask(ollama_at("")).error(), "Connect Ollama in Settings → Local models first.");
  EXPECT_EQ(ask(custom_at("  ")).error(), "Connect OpenAI-compatible server in Settings → Local models first.");
  EXPECT_EQ(ask(ollama_at("ftp://x")).error(), "The address must start with http:// or https://.");
  EXPECT_EQ(ask(here, "").error(), "Pick a model above the chat box first.");
  EXPECT_EQ(server.count(), before);
}

TEST_F(LocalChat, BoundKey) {
  // Reads the raw entry afresh on each call, so the checks see what was really stored and not what
  // read_bound_key makes of it.
  const auto stored = [&] { return world.store->entries()[{std::string(kAppIdentifier), std::string(kBoundKeySecret)}]; };
  EXPECT_EQ(local_set_key("http://192.168.1.5:8080", "k").error(),
            "A key is only sent over https, or to a server on this computer.");
  EXPECT_EQ(local_set_key("  ", "k").error(), "Enter the server address first.");
  EXPECT_EQ(stored(), "");

  ASSERT_TRUE(local_set_key("http://localhost:" + std::to_string(server.port()) + "/v1", " k "));
  EXPECT_EQ(stored(), R"({"url":"http://)" + server.address() + R"(","key":"k"})");
  server.on("POST /v1/chat/completions", sse_answer({{delta_line("ok"), 0ms}}));
  ASSERT_TRUE(ask(custom_at(server.address() + "/")));
  EXPECT_NE(server.last_head().find("\r\nAuthorization: Bearer k\r\n"), std::string::npos);
  // Ollama and LM Studio never get it, and neither does the custom server at another address.
  ASSERT_TRUE(ask(ollama_at(server.address())));
  EXPECT_NE(server.last_head().find("\r\nAuthorization: Bearer ollama\r\n"), std::string::npos);
  server.on("POST /other/v1/chat/completions", sse_answer({{delta_line("ok"), 0ms}}));
  // Host and port are the same here, but the path is part of the bound url, so /other does not
  // match and the fixed "ollama" token is sent instead.
  ASSERT_TRUE(ask(custom_at(server.address() + "/other")));
  EXPECT_NE(server.last_head().find("\r\nAuthorization: Bearer ollama\r\n"), std::string::npos);
  EXPECT_EQ(read_bound_key(*validate_server_url("https://models.example")), std::nullopt);

  // A key bound to an https address is read for it; a key of spaces is stored empty and never sent.
  ASSERT_TRUE(local_set_key("https://models.example/v1/", "secret"));
  EXPECT_EQ(read_bound_key(*validate_server_url("models.example")), std::nullopt);  // http
  EXPECT_EQ(read_bound_key(*validate_server_url("https://models.example")), "secret");
  ASSERT_TRUE(local_set_key(server.address(), "   "));
  EXPECT_EQ(stored(), R"({"url":"http://)" + server.address() + R"(","key":""})");
  ASSERT_TRUE(ask(custom_at(server.address())));
  EXPECT_NE(server.last_head().find("\r\nAuthorization: Bearer ollama\r\n"), std::string::npos);
}

TEST_F(LocalChat, QuestionContent) {
  const fs::path dir = world.env.root() / "local-content";
  fs::create_directories(dir);
  // Writes the file at once and returns a context pointing at it, so the directory has to exist
  // before the table below is built.
  auto file = [&](const std::string& name, const std::string& bytes) {
    test::write_file(dir / name, bytes);
    ChatContext c;
    c.name = name;
    c.path = (dir / name).string();
    return std::optional<ChatContext>(c);
  };
  // The limit counts characters, not bytes: é is the 24,000th and is kept whole, and "tail" is
  // what gets cut. A limit of 24,000 bytes would split the é.
  const std::string long_text = std::string(23'999, 'a') + "\xC3\xA9" + "tail";  // 24,004 characters
  // The two bytes of é sit at offsets 95,999 and 96,000, so a read of 96,000 bytes ends between
  // them.
  std::string cut = std::string(95'999, 'b') + "\xC3\xA9";                        // é cut by the byte limit
  ChatContext window;
  window.kind = ChatContext::Kind::window;
  window.app_name = "Code";
  window.title = "main.cpp";

  // The extension, in either case, decides whether a file is read, so the photo's text never shows
  // up. An image, a PDF, an empty file and one with invalid UTF-8 all come down to the name alone,
  // and none of them fails the question.
  const std::pair<std::optional<ChatContext>, std::string> cases[] = {
      {std::nullopt, "Q"},
      {window, "Context — App: Code, Window: main.cpp\n\nQ"},
      {file("photo.JPG", "not read"), "File: photo.JPG\n\nQ"},
      {file("doc.pdf", "%PDF"), "File: doc.pdf\n\nQ"},
      {file("a.txt", "hello\n"), "File: a.txt\nFile contents:\nhello\n\n\nQ"},
      {file("empty.txt", ""), "File: empty.txt\n\nQ"},
      {file("bad.txt", "ok\xFF"), "File: bad.txt\n\nQ"},
      {file("long.md", long_text), "File: long.md\nFile contents:\n" + std::string(23'999, 'a') + "\xC3\xA9\n[truncated]\n\nQ"},
  };
  for (const auto& [context, content] : cases) EXPECT_EQ(text_question_content(true, context, "Q"), content);
  // With false as the first argument the context is left out, even though one is given.
  EXPECT_EQ(text_question_content(false, window, "Q"), "Q");
  // 96,000 bytes are read; the character cut at the end does not make the file unreadable.
  const std::string head = text_question_content(true, file("cut.txt", cut), "Q");
  EXPECT_TRUE(head.starts_with("File: cut.txt\nFile contents:\nbbb")) << head.substr(0, 40);
  EXPECT_TRUE(head.ends_with("\n[truncated]\n\nQ"));
  ChatContext gone;
  gone.name = "gone.txt";
  gone.path = (dir / "gone.txt").string();
  // A file that can no longer be opened is treated like an unreadable one: its name is still sent.
  EXPECT_EQ(text_question_content(true, gone, "Q"), "File: gone.txt\n\nQ");
}

}  // namespace
