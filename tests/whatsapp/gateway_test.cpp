// The gateway client against a fake gowa or openwa gateway on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "app/foundation/secrets.h"
#include "app/whatsapp/gateway.h"
#include "platform/fake/secret_store.h"
#include "tests/support/temp_env.h"
#include "tests/whatsapp/fake_gateway.h"

namespace {

using Kind = GatewayError::Kind;
using State = GatewayStatus::State;

// The base must be an address that check_gateway_url accepts: a failed expectation is reported but
// does not stop the helper, and the next line reads the result anyway. Without a credential
// argument the provider is built with none.
std::shared_ptr<WhatsappProvider> provider_for(GatewayKind kind, const std::string& base,
                                               std::optional<std::string> credential = std::nullopt) {
  auto url = check_gateway_url(base);
  EXPECT_TRUE(url.has_value()) << base;
  return build_provider(kind, *url, std::move(credential)).value();
}

TEST(GatewayUrl, CheckTable) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Blanks and a line end around the address are tolerated, and the host's letter case does not
  // matter. A user name or password in the address is refused even on loopback or over https, and
  // so are other schemes and text without a scheme or host.
  const Case cases[] = {
      {"http://127.0.0.1:3000", true},
      {"  http://127.0.0.1:3000/ \n", true},
      {"http://localhost:3000", true},
      {"http://LOCALHOST:3000", true},
      {"http://127.8.9.10:2785/gw/", true},
      {"http://[::1]:3000", true},
      {"https://192.168.1.5", true},
      {"https://gateway.example.com:8443/wa", true},
      {"http://192.168.1.5:3000", false},  // the credential would cross the network in clear
      {"http://gateway.example.com", false},
      {"http://[::2]:3000", false},
      {"http://128.0.0.1", false},
      {"http://localhost.example.com", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"ws://127.0.0.1:3000", false},
      {"http://user@127.0.0.1:3000", false},
      {"http://user:pw@127.0.0.1:3000", false},
      {"https://:pw@gateway.example.com", false},
      {"127.0.0.1:3000", false},
      {"not a url", false},
      {"", false},
      {"http://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_gateway_url(c.text).has_value(), c.accepted) << c.text;
  // An empty setting falls back to the kind's own loopback port, 3000 for gowa and 2785 for
  // openwa. A setting that is not empty comes back unchanged.
  EXPECT_EQ(gateway_base_url(GatewayKind::gowa, ""), "http://127.0.0.1:3000");
  EXPECT_EQ(gateway_base_url(GatewayKind::openwa, ""), "http://127.0.0.1:2785");
  EXPECT_EQ(gateway_base_url(GatewayKind::openwa, "https://x.example"), "https://x.example");
}

TEST(GatewayUrl, RequestUrlComposition) {
  struct Case {
    const char* base;
    std::vector<std::pair<std::string, std::string>> query;
    const char* want;
  };
  // Query values are form-encoded: in the last case the blank turns into +, & into %26, and é into
  // its two UTF-8 bytes %C3%A9, while * stays as it is.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3000", {}, "http://127.0.0.1:3000/devices"},
      {"http://127.0.0.1:3000/", {}, "http://127.0.0.1:3000/devices"},
      {"http://127.0.0.1:3000/gw/", {}, "http://127.0.0.1:3000/gw/devices"},
      {"http://127.0.0.1:3000//gw//", {}, "http://127.0.0.1:3000/gw/devices"},
      {"http://127.0.0.1:3000/gw?token=x#f", {}, "http://127.0.0.1:3000/gw/devices"},
      {"https://gw.example", {}, "https://gw.example:443/devices"},
      {"http://[::1]:3000", {{"limit", "20"}, {"device_id", "a b&c=d/é~*"}},
       "http://[::1]:3000/devices?limit=20&device_id=a+b%26c%3Dd%2F%C3%A9%7E*"},
  };
  for (const auto& c : cases) {
    const GatewayRequest request{.path = "/devices", .query = c.query};
    EXPECT_EQ(gateway_request_url(check_gateway_url(c.base).value(), request), c.want) << c.base;
  }
}

// Path segments follow other rules than query values: a blank becomes %20 instead of +, and ~ and
// @ stay. Escaping / and ? matters because an id holding them would otherwise open a further path
// segment or start a query. Non-ASCII text is escaped byte by byte, and dots are kept.
TEST(GatewayUrl, EncodePathSegment) {
  EXPECT_EQ(encode_path_segment("123-45.6_7~8@g.us"), "123-45.6_7~8@g.us");
  EXPECT_EQ(encode_path_segment("a/b?c#d e%:"), "a%2Fb%3Fc%23d%20e%25%3A");
  EXPECT_EQ(encode_path_segment("\xC3\xA9.."), "%C3%A9..");
}

// The credential store is process-wide, so a fresh in-memory one is put in before a test and taken
// out after it. A secret set by one test therefore cannot reach the next.
class Gateway : public ::testing::Test {
 protected:
  void SetUp() override { set_credential_store(std::make_shared<platform::fake::MemoryCredentialStore>()); }
  void TearDown() override { set_credential_store(nullptr); }
  test::TempEnv env;
  test::FakeGateway gateway;
};

// Four requests go to the same path with different kinds of credential, and the recorded raw
// requests are then compared by position: r[0] is gowa with user and password, r[1] gowa with a
// bare token, r[2] openwa with a key, r[3] openwa with an empty key.
TEST_F(Gateway, RequestsCarryPathQueryAcceptAndTheDialectsCredential) {
  gateway.json("GET /gw/devices", 200, {{"results", Json::array()}});
  env.set("http_proxy", "http://127.0.0.1:9");  // a dead proxy: must not be used
  env.set("HTTP_PROXY", "http://127.0.0.1:9");
  env.set("no_proxy", std::nullopt);
  env.set("NO_PROXY", std::nullopt);

  // The secret goes through the store, so gateway_credential() is tested along with the request.
  // As a Basic credential, u:p is dTpw in Base64, the value expected below.
  ASSERT_TRUE(set_link_secret("whatsapp-api-key", "u:p").has_value());
  // The base's own query must vanish while the request's a=1 arrives. The fake still finds its
  // route, since it falls back from the full target to the path without the query.
  auto gowa = provider_for(GatewayKind::gowa, gateway.base("/gw/?drop=me"), gateway_credential());
  auto reply = gateway_request(*gowa, {.path = "/devices", .query = {{"a", "1"}}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"results":[]})");

  // Basic authentication needs a user and a password, so a gowa credential without a colon yields
  // no Authorization header; the request itself still goes out.
  auto plain = provider_for(GatewayKind::gowa, gateway.base("/gw"), "token-without-colon");
  ASSERT_TRUE(gateway_request(*plain, {.path = "/devices"}).has_value());
  auto openwa = provider_for(GatewayKind::openwa, gateway.base("/gw/"), "k:ey value");
  // The fake has no POST route here and answers 404, yet the result has a value: gateway_request
  // hands back a reply of this status as it is, and judging it is left to the reply error
  // functions.
  ASSERT_TRUE(gateway_request(*openwa, {.method = "POST", .path = "/devices", .body = Json{{"x", 1}}}).has_value());
  // An empty credential counts as none, so no X-API-Key header with an empty value is sent.
  auto none = provider_for(GatewayKind::openwa, gateway.base("/gw/"), "");
  ASSERT_TRUE(gateway_request(*none, {.path = "/devices"}).has_value());

  const auto r = gateway.requests();
  // This must stop the test on a mismatch, because the checks below index into the list.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].target, "/gw/devices?a=1");
  for (const auto& req : r) EXPECT_TRUE(req.has_header("Accept: application/json")) << req.head;
  EXPECT_TRUE(r[0].has_header("Authorization: Basic dTpw")) << r[0].head;
  // Absence is checked by header name in any letter case, so a header spelled differently cannot
  // slip through; presence is checked as an exact line.
  EXPECT_FALSE(r[0].has_header_named("X-API-Key"));
  EXPECT_FALSE(r[1].has_header_named("Authorization")) << r[1].head;
  EXPECT_EQ(r[1].target, "/gw/devices");
  EXPECT_TRUE(r[2].has_header("X-API-Key: k:ey value")) << r[2].head;
  EXPECT_FALSE(r[2].has_header_named("Authorization"));
  EXPECT_TRUE(r[2].has_header("Content-Type: application/json"));
  EXPECT_EQ(r[2].body, R"({"x":1})");
  EXPECT_FALSE(r[3].has_header_named("X-API-Key"));
  EXPECT_FALSE(r[3].has_header_named("Content-Type"));
}

TEST_F(Gateway, ReplyErrorTables) {
  struct Case {
    std::string body;
    long status;
    std::optional<GatewayError> want;
  };
  // A 2xx status is success whatever the body holds, even one that is not JSON. A 401 splits by
  // its code: AUTHENTICATION_ERROR means that the phone must be linked by QR, and another code or
  // an empty body means a wrong credential. Elsewhere a non-empty string code becomes the detail;
  // an empty one, a number or an unreadable body gives the status instead, such as HTTP 500.
  const std::vector<Case> gowa = {
      {R"({"code":"SUCCESS"})", 200, std::nullopt},
      {"not json", 204, std::nullopt},
      {R"({"code":"AUTHENTICATION_ERROR"})", 401, GatewayError{Kind::needsQr, ""}},
      {R"({"code":"UNAUTHORIZED"})", 401, GatewayError{Kind::unauthorized, ""}},
      {"", 401, GatewayError{Kind::unauthorized, ""}},
      {R"({"code":"INTERNAL_SERVER_ERROR"})", 500, GatewayError{Kind::refused, "INTERNAL_SERVER_ERROR"}},
      {R"({"code":""})", 500, GatewayError{Kind::refused, "HTTP 500"}},
      {R"({"code":7})", 400, GatewayError{Kind::refused, "HTTP 400"}},
      {"<html>not found</html>", 404, GatewayError{Kind::refused, "HTTP 404"}},
      {"", 302, GatewayError{Kind::refused, "HTTP 302"}},
  };
  for (const auto& c : gowa) EXPECT_EQ(gowa_reply_error(c.body, c.status), c.want) << c.status << " " << c.body;
  // The detail comes from message, a string or a list. List entries that are not strings are
  // skipped and the rest joined, so ["a",1,null,"b"] gives "a, b"; an object, or a body that is
  // itself a list, gives the status. Both 401 and 403 mean a wrong credential, and their message
  // is dropped.
  const std::vector<Case> openwa = {
      {"{}", 201, std::nullopt},
      {R"({"message":["name must be a string","name should not be empty"]})", 400,
       GatewayError{Kind::refused, "name must be a string, name should not be empty"}},
      {R"({"message":["a",1,null,"b"]})", 400, GatewayError{Kind::refused, "a, b"}},
      {R"({"message":"Session not found"})", 404, GatewayError{Kind::refused, "Session not found"}},
      {R"({"message":{"x":1}})", 500, GatewayError{Kind::refused, "HTTP 500"}},
      {R"(["message"])", 500, GatewayError{Kind::refused, "HTTP 500"}},
      {"oops", 502, GatewayError{Kind::refused, "HTTP 502"}},
      {R"({"message":"no"})", 401, GatewayError{Kind::unauthorized, ""}},
      {"", 403, GatewayError{Kind::unauthorized, ""}},
  };
  for (const auto& c : openwa) EXPECT_EQ(openwa_reply_error(c.body, c.status), c.want) << c.status << " " << c.body;
}

TEST_F(Gateway, RedirectsAreNotFollowedAndLargeOrMissingRepliesAreUnreachable) {
  // Had the client followed this Location, a second call would show up in calls() below, although
  // /elsewhere has no route.
  gateway.route("GET /devices", test::http_answer(302, "", "Location: /elsewhere\r\n"));
  // One byte over the cap fails the whole request instead of giving a shortened body, while a body
  // of exactly the cap is accepted.
  gateway.route("GET /big", test::http_answer(200, std::string(kGatewayBodyCap + 1, 'x')));
  gateway.route("GET /exact", test::http_answer(200, std::string(kGatewayBodyCap, 'x')));
  auto p = provider_for(GatewayKind::gowa, gateway.base());

  auto redirected = gowa_device_status(*p);
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error(), (GatewayError{Kind::refused, "HTTP 302"}));
  EXPECT_EQ(gateway.calls(), std::vector<std::string>{"GET /devices"});

  EXPECT_EQ(gateway_request(*p, {.path = "/big"}).error().kind, Kind::unreachable);
  EXPECT_EQ(gateway_request(*p, {.path = "/exact"}).value().body.size(), kGatewayBodyCap);

  // Nothing listening.
  const int dead_port = [] {
    // The port number is copied out before the fake is destroyed at the end of the lambda, which
    // leaves an address that was valid a moment ago and has no listener now.
    test::FakeGateway gone;
    return gone.port();
  }();
  auto dead = provider_for(GatewayKind::gowa, "http://127.0.0.1:" + std::to_string(dead_port));
  EXPECT_EQ(gateway_status(*dead).error().kind, Kind::unreachable);
}

TEST_F(Gateway, TheTimeLimitCoversTheWholeExchange) {
  std::promise<void> release;
  // The handler is kept in a std::function, which needs a copyable callable; a plain future could
  // not be captured by copy, a shared one can.
  std::shared_future<void> released = release.get_future().share();
  test::RawHttpServer slow([released](const std::string&) {
    // The wait has its own bound, so the server's thread comes to an end even if the test never
    // releases it.
    released.wait_for(std::chrono::seconds(30));
    return test::http_answer(200, "{}");
  });
  auto p = provider_for(GatewayKind::openwa, slow.url(""));
  // The server takes the connection and the request but holds the answer back, so a limit on
  // connecting alone would not fire. The one second must also cover the wait for the reply.
  auto reply = gateway_request(*p, {.path = "/api/sessions", .timeout = std::chrono::seconds(1)});
  // The handler is released before the ASSERT, because a failing ASSERT returns at once and could
  // leave the server waiting out the full 30 seconds.
  release.set_value();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, Kind::unreachable);
}

// A device in state logged_in wins even over an earlier one with a jid, and is reported as
// connected. A jid with another state means connecting, and an empty jid means that a QR scan is
// needed, with no jid reported.
TEST_F(Gateway, GowaDeviceChoice) {
  struct Case {
    const char* name;
    Json devices;
    std::string id;
    GatewayStatus status;
  };
  const std::vector<Case> cases = {
      {"second logged in",
       Json::array({{{"id", "d1"}, {"jid", "1@s.whatsapp.net"}, {"state", "connected"}},
                    {{"id", "d2"}, {"jid", "2@s.whatsapp.net"}, {"state", "logged_in"}}}),
       "d2", {"2@s.whatsapp.net", State::connected}},
      {"jid but another state", Json::array({{{"id", "d1"}, {"jid", "1@s.whatsapp.net"}, {"state", "connecting"}}}),
       "d1", {"1@s.whatsapp.net", State::connecting}},
      {"no jid", Json::array({{{"id", "d1"}, {"jid", ""}, {"state", "disconnected"}}}), "d1",
       {std::nullopt, State::needsQr}},
  };
  for (const auto& c : cases) {
    // A fake per case keeps the call count its own: one call shows that a listed device is used
    // without creating another.
    test::FakeGateway g;
    g.json("GET /devices", 200, {{"code", "SUCCESS"}, {"results", c.devices}});
    auto p = provider_for(GatewayKind::gowa, g.base());
    auto device = gowa_device_status(*p);
    ASSERT_TRUE(device.has_value()) << c.name;
    EXPECT_EQ(device->id, c.id) << c.name;
    EXPECT_EQ(device->status, c.status) << c.name;
    // The chosen id is kept on the provider as well as returned.
    EXPECT_EQ(p->remembered_id(), c.id) << c.name;
    EXPECT_EQ(g.calls().size(), 1u) << c.name;
  }
}

TEST_F(Gateway, GowaWithoutDeviceCreatesBravik) {
  // An empty list, null and an entry without an id all count as no device. The third says
  // logged_in, but with no id to address it by it cannot be used.
  for (const Json& results : {Json::array(), Json(nullptr), Json::array({{{"state", "logged_in"}}})}) {
    test::FakeGateway g;
    g.json("GET /devices", 200, {{"results", results}});
    // This reply carries no device, so the remembered id must be the one that was sent in the
    // request.
    g.json("POST /devices", 200, {{"code", "SUCCESS"}});
    auto p = provider_for(GatewayKind::gowa, g.base());
    auto status = gateway_status(*p);
    ASSERT_TRUE(status.has_value()) << results;
    EXPECT_EQ(*status, (GatewayStatus{std::nullopt, State::needsQr}));
    EXPECT_EQ(p->remembered_id(), "bravik");
    const auto r = g.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].method + " " + r[1].target, "POST /devices");
    EXPECT_EQ(r[1].body, R"({"device_id":"bravik"})");
  }
  // A refused listing must not be taken for an empty one: the error is passed on and no id is
  // remembered.
  test::FakeGateway g;
  g.json("GET /devices", 401, {{"code", "AUTHENTICATION_ERROR"}});
  auto p = provider_for(GatewayKind::gowa, g.base());
  EXPECT_EQ(gateway_status(*p).error().kind, Kind::needsQr);
  EXPECT_EQ(p->remembered_id(), std::nullopt);
}

// The choice runs in the order ready session, remembered id, session named bravik. The status then
// maps ready to connected, qr_ready to needsQr and starting to connecting, and an empty or absent
// phone is reported as none.
TEST_F(Gateway, OpenwaSessionChoice) {
  struct Case {
    const char* name;
    Json sessions;
    std::optional<std::string> remembered;
    std::vector<std::string> calls;
    GatewayStatus status;
  };
  // The answer to a start replaces the listed session, so the third case reports this phone and
  // connecting instead of the disconnected state it was listed with.
  const Json started = {{"id", "s9"}, {"name", "bravik"}, {"status", "starting"}, {"phone", "5511"}};
  // In the first case s2 wins by being ready, although s1 is both remembered and named bravik. In
  // the third, the id s/1 must be escaped in the start path, and the entry without an id is passed
  // over. The last case answers with a bare object, which is read as a list of one.
  const std::vector<Case> cases = {
      {"ready wins",
       Json::array({{{"id", "s1"}, {"name", "bravik"}, {"status", "disconnected"}},
                    {{"id", "s2"}, {"name", "other"}, {"status", "ready"}, {"phone", "5511999"}}}),
       "s1", {"GET /api/sessions"}, {"5511999", State::connected}},
      {"remembered before the name",
       Json::array({{{"id", "s1"}, {"name", "bravik"}, {"status", "qr_ready"}},
                    {{"id", "s2"}, {"name", "x"}, {"status", "qr_ready"}}}),
       "s2", {"GET /api/sessions"}, {std::nullopt, State::needsQr}},
      {"bravik disconnected is started",
       Json::array({{{"id", "s/1"}, {"name", "bravik"}, {"status", "disconnected"}}, {{"name", "no id"}}}),
       std::nullopt, {"GET /api/sessions", "POST /api/sessions/s%2F1/start"}, {"5511", State::connecting}},
      {"one object", {{"id", "s3"}, {"name", "bravik"}, {"status", "starting"}, {"phone", ""}}, std::nullopt,
       {"GET /api/sessions"}, {std::nullopt, State::connecting}},
  };
  for (const auto& c : cases) {
    test::FakeGateway g;
    g.json("GET /api/sessions", 200, c.sessions);
    g.json("POST /api/sessions/s%2F1/start", 201, started);
    auto p = provider_for(GatewayKind::openwa, g.base());
    if (c.remembered) p->remember_id(*c.remembered);
    auto status = gateway_status(*p);
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(*status, c.status) << c.name;
    // The whole call list is compared, so a start sent to a session that does not need one fails
    // the case too.
    EXPECT_EQ(g.calls(), c.calls) << c.name;
  }
}

// An empty list leads to three calls in a fixed order: list, create, start. The start path needs
// the id from the creation reply, so the second call must succeed before the third can be made.
TEST_F(Gateway, OpenwaWithoutSessionCreatesAndStartsBravik) {
  gateway.json("GET /api/sessions", 200, Json::array());
  gateway.json("POST /api/sessions", 201, {{"id", "new1"}, {"name", "bravik"}, {"status", "created"}});
  gateway.route("POST /api/sessions/new1/start", test::http_answer(200, "started"));  // not a session: kept
  auto p = provider_for(GatewayKind::openwa, gateway.base(), "key");
  auto session = openwa_session_status(*p);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->id, "new1");
  EXPECT_EQ(session->status, "created");
  EXPECT_EQ(p->remembered_id(), "new1");
  const auto r = gateway.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].body, R"({"name":"bravik"})");
  EXPECT_EQ(r[2].method + " " + r[2].target, "POST /api/sessions/new1/start");
  for (const auto& req : r) EXPECT_TRUE(req.has_header("X-API-Key: key"));

  // A created session without an id cannot be started or remembered, so it ends as a refusal with
  // the detail "session".
  test::FakeGateway g;
  g.json("GET /api/sessions", 200, Json::array());
  g.json("POST /api/sessions", 201, {{"name", "bravik"}});
  auto q = provider_for(GatewayKind::openwa, g.base());
  EXPECT_EQ(openwa_session_status(*q).error(), (GatewayError{Kind::refused, "session"}));

  // A 403 on the list ends the attempt with the credential error instead of going on to create a
  // session.
  test::FakeGateway h;
  h.json("GET /api/sessions", 403, {{"message", "Forbidden"}});
  auto s = provider_for(GatewayKind::openwa, h.base());
  EXPECT_EQ(gateway_status(*s).error().kind, Kind::unauthorized);
}

}  // namespace
