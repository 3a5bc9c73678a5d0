// The Claude Messages client: where requests go, what they carry, and the error texts of failed
// answers, against a loopback fake of the Messages API.
#include <gtest/gtest.h>

#include "app/voice/claude.h"
#include "tests/voice/chat_world.h"

namespace {

using test::chat_world;
using test::http_answer;

const std::string kHttpOnlyHere = "NUBIX_ANTHROPIC_BASE_URL must use https:// (plain http only to this computer).";

TEST(ClaudeEndpoint, VariablesSchemesHostsAndPaths) {
  struct Case {
    std::optional<std::string> nubix, bravik;
    std::string endpoint;  // empty: refused
    std::string refusal_or_log;
  };
  const std::string def(kDefaultClaudeEndpoint);
  const Case cases[] = {
      {std::nullopt, std::nullopt, def, ""},
      {"   ", "https://other.example/x", def, ""},  // the first variable is set: the second is not read
      {std::nullopt, "https://gw.example/a", "https://gw.example/a/v1/messages",
       "chat: Claude requests go to gw.example (NUBIX_ANTHROPIC_BASE_URL)"},
      {"https://api.anthropic.com", std::nullopt, def, ""},
      {"https://h.example/", std::nullopt, "https://h.example/v1/messages", "chat: Claude requests go to h.example (NUBIX_ANTHROPIC_BASE_URL)"},
      {"https://h.example:8443/v1", std::nullopt, "https://h.example:8443/v1/messages",
       "chat: Claude requests go to h.example:8443 (NUBIX_ANTHROPIC_BASE_URL)"},
      {"https://h.example/a/v1/messages/?beta=1", std::nullopt, "https://h.example/a/v1/messages", ""},
      {"https://h.example/a#frag", std::nullopt, "https://h.example/a/v1/messages#frag", ""},
      {"http://[::1]:8080", std::nullopt, "http://[::1]:8080/v1/messages",
       "chat: Claude requests go to [::1]:8080 (NUBIX_ANTHROPIC_BASE_URL)"},
      {"http://LOCALHOST:9/", std::nullopt, "http://LOCALHOST:9/v1/messages", ""},
      {"http://0.0.0.0", std::nullopt, "http://0.0.0.0/v1/messages", ""},
      {"http://a.localhost", std::nullopt, "http://a.localhost/v1/messages", ""},
      {"http://127.0.0.1:5000", std::nullopt, "http://127.0.0.1:5000/v1/messages",
       "chat: Claude requests go to 127.0.0.1:5000 (NUBIX_ANTHROPIC_BASE_URL)"},
      {"http://10.9.9.9", std::nullopt, "", kHttpOnlyHere},
      {std::nullopt, "http://192.168.1.4", "", kHttpOnlyHere},
      {"http://127.example", std::nullopt, "", kHttpOnlyHere},
      {"ftp://h.example", std::nullopt, "", "NUBIX_ANTHROPIC_BASE_URL must start with https://."},
      {"https://me:pw@h.example", std::nullopt, "", "NUBIX_ANTHROPIC_BASE_URL must not carry a user name or password."},
      {"https://me@h.example", std::nullopt, "", "NUBIX_ANTHROPIC_BASE_URL must not carry a user name or password."},
      {"api.anthropic.com", std::nullopt, "", "NUBIX_ANTHROPIC_BASE_URL is not a valid URL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nubix.value_or("<unset>") + " / " + c.bravik.value_or("<unset>"));
    const ClaudeEndpointChoice choice = decide_claude_endpoint(c.nubix, c.bravik);
    if (c.endpoint.empty()) {
      ASSERT_FALSE(choice.endpoint);
      EXPECT_EQ(choice.endpoint.error(), c.refusal_or_log);
      EXPECT_EQ(choice.log_line, "chat: " + c.refusal_or_log);
      continue;
    }
    ASSERT_TRUE(choice.endpoint) << choice.endpoint.error();
    EXPECT_EQ(*choice.endpoint, c.endpoint);
    if (c.endpoint == def) {
      EXPECT_FALSE(choice.log_line);
    }
    if (!c.refusal_or_log.empty()) {
      EXPECT_EQ(choice.log_line, c.refusal_or_log);
    }
  }
}

TEST(ClaudeEndpoint, ThisComputer) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost/", true},       {"http://LocalHost:1/", true},  {"http://x.y.localhost/", true},
      {"http://127.0.0.1/", true},       {"http://127.255.3.4/", true},  {"http://0.0.0.0/", true},
      {"http://[::1]/", true},           {"http://[::]/", true},         {"http://[::ffff:127.0.0.2]/", true},
      {"http://[::ffff:10.0.0.1]/", false}, {"http://[::2]/", false},    {"http://10.0.0.1/", false},
      {"http://128.0.0.1/", false},      {"http://127.example/", false}, {"http://localhost.example/", false},
      {"http://notlocalhost/", false},   {"file:///tmp/x", false},
  };
  for (const auto& [text, here] : cases) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_this_computer(*url), here) << text;
  }
}

TEST(ClaudeClient, ErrorDetailAndStatusTexts) {
  const std::string html = "  <html><head><title>502 Bad Gateway</title></head><body>" + std::string(400, 'x') + "</body></html>\n";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":{"type":"authentication_error","message":"bad key"}})", "bad key"},
      {R"({"error":"plain"})", "plain"},
      {R"({"message":"top"})", "top"},
      {R"({"error":{"message":7},"message":"second"})", "second"},
      {R"([{"error":{"message":"in a list"}}])", "in a list"},
      {R"({"error":{"code":1}})", R"({"error":{"code":1}})"},
      {"", ""},
      {"  \n ", ""},
      {html, html.substr(2, 200)},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xEF\xBF\xBD"},
      {std::string(150, 'a') + std::string(100, 'e') + "\xC3\xA9", std::string(150, 'a') + std::string(50, 'e')},
      {"\xC3\xA9" + std::string(300, 'z'), "\xC3\xA9" + std::string(199, 'z')},
  };
  for (const auto& [body, detail] : cases) EXPECT_EQ(error_detail(body), detail) << body;
  EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
  EXPECT_EQ(status_with_reason(502), "502 Bad Gateway");
  EXPECT_EQ(status_with_reason(529), "529 <unknown status code>");
}

TEST(ClaudeClient, PostCarriesTheKeyAndFixedHeadersAndReadsTheAnswer) {
  auto& world = chat_world();
  world.server.answer(http_answer(200, R"({"id":"m1","content":[]})"));
  const Json body{{"model", "claude-x"}, {"messages", Json::array()}};
  auto answer = claude_post(world.server.url("/v1/messages"), "sk-secret", body, std::chrono::seconds(20));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["id"], "m1");
  const std::string head = world.server.last_head();
  EXPECT_TRUE(head.starts_with("POST /v1/messages HTTP/1.1\r\n")) << head;
  const size_t key = head.find("\r\nx-api-key: sk-secret\r\n");
  const size_t version = head.find("\r\nanthropic-version: 2023-06-01\r\n");
  const size_t beta = head.find("\r\nanthropic-beta: server-side-fallback-2026-07-01\r\n");
  const size_t type = head.find("\r\ncontent-type: application/json\r\n");
  ASSERT_NE(key, std::string::npos) << head;
  ASSERT_NE(version, std::string::npos) << head;
  ASSERT_NE(beta, std::string::npos) << head;
  ASSERT_NE(type, std::string::npos) << head;
  EXPECT_TRUE(key < version && version < beta && beta < type);
  EXPECT_EQ(world.server.last_body(), body);
}

TEST(ClaudeClient, FailedAnswers) {
  auto& world = chat_world();
  const std::string url = world.server.url("/v1/messages");
  auto post = [&] { return claude_post(url, "k", Json::object(), std::chrono::seconds(20)); };

  world.server.answer(http_answer(401, R"({"type":"error","error":{"type":"authentication_error","message":"bad key"}})"));
  EXPECT_EQ(post().error(), "Claude API 401 Unauthorized: bad key");

  const std::string html = "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1>" + std::string(300, '.') + "</body></html>";
  world.server.answer(http_answer(502, "\n" + html + "\n", "text/html"));
  EXPECT_EQ(post().error(), "Claude API 502 Bad Gateway: " + html.substr(0, 200));

  world.server.answer(http_answer(529, R"([{"error":{"message":"overloaded"}}])"));
  EXPECT_EQ(post().error(), "Claude API 529 <unknown status code>: overloaded");

  world.server.answer(http_answer(200, "not json"));
  EXPECT_TRUE(post().error().starts_with("Bad API response: ")) << post().error();

  world.server.answer(http_answer(200, "{\"pad\":\"" + std::string(kModelAnswerCap, 'x') + "\"}"));
  EXPECT_EQ(post().error(), "The server's answer is too large.");

  // Nothing listens on port 1 of this computer.
  auto refused = claude_post("http://127.0.0.1:1/v1/messages", "k", Json::object(), std::chrono::seconds(20));
  EXPECT_TRUE(refused.error().starts_with("Network error: ")) << refused.error();
}

TEST(ClaudeClient, ThisComputerGoesDirectAndLocalhostNamesArePinned) {
  auto& world = chat_world();
  // A proxy that would swallow the request, and a name no resolver knows: the request must still
  // reach the loopback server directly.
  world.env.set("http_proxy", "http://127.0.0.1:1");
  world.env.set("HTTP_PROXY", "http://127.0.0.1:1");
  world.env.set("all_proxy", "http://127.0.0.1:1");
  world.server.answer(http_answer(200, R"({"ok":true})"));
  const std::string url = "http://chat-test.nubix.localhost:" + std::to_string(world.server.port()) + "/v1/messages";
  auto answer = claude_post(url, "k", Json::object(), std::chrono::seconds(20));
  world.env.set("http_proxy", std::nullopt);
  world.env.set("HTTP_PROXY", std::nullopt);
  world.env.set("all_proxy", std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_NE(world.server.last_head().find("Host: chat-test.nubix.localhost:"), std::string::npos);
}

}  // namespace
