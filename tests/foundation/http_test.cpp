/*
 * Drives HttpClient and read_body_capped against local servers that send back raw text composed by
 * the test, which gives exact control over lengths, chunks, redirects and broken connections.
 * send() succeeds once the status and headers have arrived; the body is then read through
 * read_body_capped() or piece by piece with next_chunk(). An error in the body therefore shows in
 * the reading, not in send().
 */
#include <gtest/gtest.h>

#include "app/foundation/http.h"
#include "tests/support/raw_http_server.h"

namespace {

// The length is computed from the body, so the answer is consistent. X-Test is there for the
// header lookup in the streaming test.
std::string with_length(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Test: yes\r\n\r\n" + body;
}

// Writes each part as its size in hex, a line break, the data and a line break; a zero size closes
// the body. {"aaaa", "aaaaaa"} gives the sizes 4, 6 and 0. An empty part would end the body early.
std::string chunked(const std::vector<std::string>& parts) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[16];
  for (const auto& p : parts) {
    std::snprintf(size, sizeof size, "%zx", p.size());
    out += size + std::string("\r\n") + p + "\r\n";
  }
  return out + "0\r\n\r\n";
}

struct CapCase {
  const char* name;
  std::string raw;
  uint64_t cap;
  std::string expect_body;   // when the read succeeds
  // Empty means that the read is expected to succeed; the loop chooses its checks by this field.
  std::string expect_error;  // when it fails
};

TEST(ReadBodyCapped, DeclaredAndChunkedBodiesAgainstTheCap) {
  const std::string ten(10, 'a');
  // Ten bytes meet the cap exactly and an eleventh exceeds it. Chunked and close-delimited answers
  // declare no total, so there the excess is found by counting while reading.
  const std::vector<CapCase> cases = {
      {"declared, exactly cap", with_length(ten), 10, ten, ""},
      {"declared, cap+1", with_length(ten + "b"), 10, "", "The server's answer is too large."},
      {"chunked, exactly cap", chunked({"aaaa", "aaaaaa"}), 10, ten, ""},
      {"chunked, cap+1", chunked({"aaaa", "aaaaaab"}), 10, "", "The server's answer is too large."},
      {"no length, close-delimited", "HTTP/1.0 200 OK\r\n\r\n" + ten + "b", 10, "", "The server's answer is too large."},
      {"empty body", with_length(""), 0, "", ""},
  };
  for (const auto& c : cases) {
    test::RawHttpServer server([&](const std::string&) { return c.raw; });
    HttpClient client;
    auto response = client.send({.url = server.url("/x")});
    // Sending succeeds for the oversized answers too, because the cap applies to reading the body.
    ASSERT_TRUE(response) << c.name << ": " << response.error();
    EXPECT_EQ(response->status(), 200) << c.name;
    auto body = read_body_capped(*response, c.cap);
    if (c.expect_error.empty()) {
      ASSERT_TRUE(body) << c.name << ": " << body.error();
      EXPECT_EQ(*body, c.expect_body) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error(), c.expect_error) << c.name;
    }
  }
}

TEST(ReadBodyCapped, ConnectionDroppedMidBodyIsANetworkError) {
  // Announces 100 bytes but sends 9. The cap of 1000 is not reached, so the error stems from the
  // missing bytes and not from the size.
  test::RawHttpServer server(
      [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part"); });
  HttpClient client;
  auto response = client.send({.url = server.url()});
  ASSERT_TRUE(response);
  auto body = read_body_capped(*response, 1000);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("Network error: ")) << body.error();
}

TEST(HttpClient, LargeBodyStreamsInPiecesAndArrivesWhole) {
  std::string big(3 * 1024 * 1024, 'x');
  // Puts a varying letter at every 997th byte. The step does not line up with round buffer sizes,
  // so a lost or swapped piece would show in the comparison.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  test::RawHttpServer server([&](const std::string&) { return with_length(big); });
  HttpClient client;
  auto response = client.send({.url = server.url()});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->content_length(), big.size());
  // The name was sent as "X-Test"; the lookup ignores case.
  EXPECT_EQ(response->header("x-test"), "yes");
  std::string got;
  int pieces = 0;
  while (true) {
    auto chunk = response->next_chunk();
    ASSERT_TRUE(chunk);
    // The outer layer of a chunk reports errors, and an empty inner one marks the end of the body.
    if (!*chunk) break;
    ++pieces;
    got += **chunk;
  }
  EXPECT_EQ(got, big);
  // More than one piece shows that the body is not gathered whole before it is handed over.
  EXPECT_GT(pieces, 1);
}

TEST(HttpClient, SendsMethodDefaultHeadersAndBody) {
  test::RawHttpServer server([](const std::string&) { return with_length("{}"); });
  HttpClient client({.default_headers = {{"Authorization", "Bearer t"}}});
  auto response = client.send({.method = "POST", .url = server.url("/api"), .headers = {{"Content-Type", "application/json"}},
                               .body = R"({"a":1})"});
  ASSERT_TRUE(response);
  ASSERT_TRUE(read_body_capped(*response, 100));
  const auto req = server.requests().at(0);
  EXPECT_TRUE(req.starts_with("POST /api HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("Authorization: Bearer t\r\n"), std::string::npos);
  EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
  // The body must follow the blank line directly and be the last thing sent.
  EXPECT_TRUE(req.ends_with("\r\n\r\n{\"a\":1}")) << req;
}

TEST(HttpClient, RedirectPolicy) {
  test::RawHttpServer target([](const std::string&) { return with_length("landed"); });
  // The answer points at the other server, which is declared first and so outlives this one.
  test::RawHttpServer hop([&](const std::string&) {
    return "HTTP/1.1 302 Found\r\nLocation: " + target.url("/t") + "\r\nContent-Length: 0\r\n\r\n";
  });
  {
    HttpClient client;  // not followed by default
    auto response = client.send({.url = hop.url()});
    ASSERT_TRUE(response);
    // The caller gets the redirect answer itself and can decide what to do with it.
    EXPECT_EQ(response->status(), 302);
  }
  {
    HttpClient client({.max_redirects = 3});
    auto response = client.send({.url = hop.url()});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(read_body_capped(*response, 100).value_or("?"), "landed");
  }
}

TEST(HttpClient, TransportErrorsAndStalls) {
  HttpClient client({.connect_timeout = std::chrono::milliseconds(2000)});
  EXPECT_FALSE(client.send({.url = "http://127.0.0.1:1/"}));  // nothing listens on port 1
  EXPECT_FALSE(client.send({.url = "file:///etc/passwd"}));   // only http and https

  test::RawHttpServer stalled([](const std::string&) {
    // Five times the 300 ms that the request allows, so the answer cannot arrive in time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return with_length("late");
  });
  auto response = client.send({.url = stalled.url(), .timeout = std::chrono::milliseconds(300)});
  EXPECT_FALSE(response);
}

}  // namespace
