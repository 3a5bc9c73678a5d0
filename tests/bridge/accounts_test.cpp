// The accounts panel proxy against a fake panel on its fixed port 127.0.0.1:3847: what is refused
// before the network, the token only on changing calls, the one retry after a 403, the answers and
// the errors. CTest runs this binary under the "panel-port-3847" resource lock.
#include <gtest/gtest.h>

#include <mutex>

#include "app/bridge/accounts.h"
#include "tests/bridge/fixture.h"
#include "tests/support/bridge_stand_in.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_env.h"

namespace {

// The panel as the proxy knows it: GET /api/bootstrap hands out a new token each time; a changing
// call with another token gets 403; every other request gets the answer the test set for it.
struct FakePanel {
  struct Answer {
    int code = 200;
    std::string body = "{}";
  };
  std::mutex mutex;
  int tokens_issued = 0;
  std::string bootstrap_body;  // when set, answered instead of a fresh token
  bool refuse_every_token = false;
  Answer answer;
  test::RawHttpServer server{kPanelPort, [this](const std::string& request) { return respond(request); }};

  std::string current_token() {
    std::lock_guard lock(mutex);
    return "tok-" + std::to_string(tokens_issued);
  }

  std::string respond(const std::string& request) {
    std::lock_guard lock(mutex);
    if (request.starts_with("GET /api/bootstrap ")) {
      if (!bootstrap_body.empty()) return test::http_response(200, bootstrap_body);
      ++tokens_issued;
      return test::http_response(200, R"({"token":"tok-)" + std::to_string(tokens_issued) + R"("})");
    }
    if (!request.starts_with("GET ")) {
      const bool current = header_value(request, "x-kzd-token") == "tok-" + std::to_string(tokens_issued);
      if (refuse_every_token || !current)
        return test::http_response(403, R"({"error":{"message":"token refused"}})");
    }
    return test::http_response(answer.code, answer.body);
  }

  void set_answer(int code, std::string body) {
    std::lock_guard lock(mutex);
    answer = {code, std::move(body)};
  }

  static std::string header_value(const std::string& request, const std::string& name) {
    const std::string head = request.substr(0, request.find("\r\n\r\n"));
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
  static std::string request_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }
  static std::string body_of(const std::string& request) {
    const size_t at = request.find("\r\n\r\n");
    return at == std::string::npos ? "" : request.substr(at + 4);
  }
};

class AccountsApi : public ::testing::Test {
 protected:
  test::TempEnv env;
};

TEST_F(AccountsApi, RefusesBadPathsAndMethodsWithoutSending) {
  FakePanel panel;
  struct Case {
    std::string method, path, error;
  };
  const Case cases[] = {
      {"GET", "/api", "refused path /api"},
      {"GET", "/API/overview", "refused path /API/overview"},
      {"GET", "api/overview", "refused path api/overview"},
      {"GET", "/api/a b", "refused path /api/a b"},
      {"GET", "/api/a#b", "refused path /api/a#b"},
      {"GET", "/api/a\\b", "refused path /api/a\\b"},
      {"GET", "/api//x", "refused path /api//x"},
      {"GET", "/api/../x", "refused path /api/../x"},
      {"GET", "/api/caf\xc3\xa9", "refused path /api/caf\xc3\xa9"},
      {"GET", "/api/a\tb", "refused path /api/a\tb"},
      // Passes the text rules, but the URL parser reads the escaped dots as a step up: /x.
      {"GET", "/api/%2e%2e/x", "refused path /api/%2e%2e/x"},
      {"POST", "/api/%2E%2e/accounts", "refused path /api/%2E%2e/accounts"},
      {"get", "/api/overview", "refused method get"},
      {"PUT", "/api/overview", "refused method PUT"},
      {"HEAD", "/api/overview", "refused method HEAD"},
  };
  for (const auto& c : cases) {
    auto result = accounts_api(c.method, c.path, std::nullopt);
    ASSERT_FALSE(result) << c.method << " " << c.path;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(panel.server.requests().empty());
  EXPECT_TRUE(bridge_test::log_has(env, "accounts: refused path /api/%2e%2e/x"));
  EXPECT_TRUE(bridge_test::log_has(env, "accounts: refused method get"));
}

TEST_F(AccountsApi, ChangingCallsCarryTheTokenAndAJsonBody) {
  // A dead proxy in the environment must not matter: the panel is reached directly.
  env.set("http_proxy", "http://127.0.0.1:9");
  env.set("HTTP_PROXY", "http://127.0.0.1:9");
  env.set("all_proxy", "http://127.0.0.1:9");
  FakePanel panel;
  panel.set_answer(200, R"({"ok":true,"n":[1,2]})");

  auto deleted = accounts_api("DELETE", "/api/accounts/7?deleteFiles=1", std::nullopt);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, Json::parse(R"({"ok":true,"n":[1,2]})"));
  // This panel never issued the token a run may hold from before: it bootstraps, then sends.
  auto requests = panel.server.requests();
  ASSERT_GE(requests.size(), 2u);
  const size_t n = requests.size();
  EXPECT_EQ(FakePanel::request_line(requests[n - 2]), "GET /api/bootstrap HTTP/1.1");
  EXPECT_EQ(FakePanel::header_value(requests[n - 2], "x-kzd-token"), "");
  EXPECT_EQ(FakePanel::body_of(requests[n - 2]), "");
  EXPECT_EQ(FakePanel::request_line(requests[n - 1]), "DELETE /api/accounts/7?deleteFiles=1 HTTP/1.1");
  EXPECT_EQ(FakePanel::header_value(requests[n - 1], "x-kzd-token"), panel.current_token());
  EXPECT_EQ(FakePanel::header_value(requests[n - 1], "Content-Type"), "application/json");
  EXPECT_EQ(FakePanel::body_of(requests[n - 1]), "{}");

  // The token is kept: a PATCH with a body and a POST with a null body need no new bootstrap.
  ASSERT_TRUE(accounts_api("PATCH", "/api/accounts/7", Json::parse(R"({"name":"Ana"})")));
  ASSERT_TRUE(accounts_api("POST", "/api/accounts", Json(nullptr)));
  requests = panel.server.requests();
  ASSERT_EQ(requests.size(), n + 2);
  EXPECT_EQ(FakePanel::request_line(requests[n]), "PATCH /api/accounts/7 HTTP/1.1");
  EXPECT_EQ(FakePanel::body_of(requests[n]), R"({"name":"Ana"})");
  EXPECT_EQ(FakePanel::body_of(requests[n + 1]), "{}");

  // GET carries neither the token nor a body.
  ASSERT_TRUE(accounts_api("GET", "/api/overview/wait?since=12", Json::parse(R"({"x":1})")));
  const std::string get = panel.server.last_request();
  EXPECT_EQ(FakePanel::request_line(get), "GET /api/overview/wait?since=12 HTTP/1.1");
  EXPECT_EQ(FakePanel::header_value(get, "x-kzd-token"), "");
  EXPECT_EQ(FakePanel::body_of(get), "");
}

TEST_F(AccountsApi, AStaleTokenCostsOneBootstrapAndOneRetry) {
  FakePanel panel;
  ASSERT_TRUE(accounts_api("POST", "/api/accounts", std::nullopt));
  // The panel restarts and forgets the token the proxy holds.
  {
    std::lock_guard lock(panel.mutex);
    panel.tokens_issued += 10;
  }
  const size_t before = panel.server.requests().size();
  auto result = accounts_api("POST", "/api/accounts/3/login", Json::object());
  ASSERT_TRUE(result) << result.error();
  const auto requests = panel.server.requests();
  ASSERT_EQ(requests.size() - before, 3u);  // 403, bootstrap, the repeated call
  EXPECT_EQ(FakePanel::request_line(requests[before + 1]), "GET /api/bootstrap HTTP/1.1");
  EXPECT_EQ(FakePanel::header_value(requests[before + 2], "x-kzd-token"), panel.current_token());
}

TEST_F(AccountsApi, ErrorAnswers) {
  FakePanel panel;
  {
    std::lock_guard lock(panel.mutex);
    panel.refuse_every_token = true;
  }
  // Refused twice: the panel's own message, else the status.
  auto twice = accounts_api("POST", "/api/accounts", std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "token refused");
  EXPECT_EQ(panel.server.requests().back().substr(0, 4), "POST");
  size_t posts = 0;
  for (const auto& r : panel.server.requests()) posts += r.starts_with("POST ");
  EXPECT_EQ(posts, 2u);

  struct Case {
    int code;
    std::string body, error;
  };
  const Case cases[] = {
      {403, "", "the accounts panel answered 403 Forbidden"},
      {404, R"({"error":"gone"})", "the accounts panel answered 404 Not Found"},
      {500, R"({"error":{"message":42}})", "the accounts panel answered 500 Internal Server Error"},
      {409, R"({"error":{"message":"already there"}})", "already there"},
      {599, "", "the accounts panel answered 599 <unknown status code>"},
      {200, "<html>", "/api/overview: unreadable answer: "},
  };
  for (const auto& c : cases) {
    panel.set_answer(c.code, c.body);
    const size_t before = panel.server.requests().size();
    auto result = accounts_api("GET", "/api/overview", std::nullopt);
    ASSERT_FALSE(result) << c.code;
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_EQ(panel.server.requests().size() - before, 1u) << "a GET is never retried";
  }

  for (const auto& [code, body] : {std::pair{204, std::string()}, {200, std::string()}}) {
    panel.set_answer(code, body);
    auto empty = accounts_api("GET", "/api/overview", std::nullopt);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->is_null());
  }
  panel.set_answer(200, "[1,\"two\"]");
  EXPECT_EQ(accounts_api("GET", "/api/list", std::nullopt).value(), Json::parse("[1,\"two\"]"));
}

TEST_F(AccountsApi, BootstrapWithoutToken) {
  FakePanel panel;
  {
    std::lock_guard lock(panel.mutex);
    panel.bootstrap_body = R"({"token":7})";
    panel.refuse_every_token = true;  // forces the second attempt's fresh bootstrap
  }
  auto result = accounts_api("POST", "/api/accounts", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the panel's bootstrap had no token");
  {
    std::lock_guard lock(panel.mutex);
    panel.bootstrap_body = "not json";
  }
  result = accounts_api("POST", "/api/accounts", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("The accounts panel is not answering at 127.0.0.1:3847 (")) << result.error();
}

TEST_F(AccountsApi, NoPanelIsNotAnswering) {
  env.set("http_proxy", "http://127.0.0.1:9");
  for (const char* method : {"GET", "POST"}) {
    auto result = accounts_api(method, "/api/overview", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("The accounts panel is not answering at 127.0.0.1:3847 (")) << result.error();
    EXPECT_TRUE(result.error().ends_with("). It starts with the bridge: check the Bridge section.")) << result.error();
  }
  EXPECT_TRUE(bridge_test::log_has(env, "accounts: The accounts panel is not answering at 127.0.0.1:3847 ("));
}

}  // namespace
