/*
 * Runs the fetchers against a local HTTP service and checks both the requests they send and the
 * card updates they emit. A fixture test stores a key, sets the answer for a path, calls a fetcher
 * and reads the updates. Requests and updates pile up during a test, so the checks pick one by
 * index or take the last, unless the emitter is cleared first. The id remembered for each service
 * also carries over between fetches, so their order decides which one raises an event.
 */
#include <gtest/gtest.h>

#include "app/foundation/util.h"
#include "app/integrations/fetchers.h"
#include "tests/integrations/fixture.h"

namespace {

using test::IntegrationTest;

// The line breaks on both sides make this match a whole header line, not the start of a longer
// value. The first header follows the request line's break and the last one precedes the blank
// line, so both are found too.
bool has_header(const std::string& request, const std::string& line) {
  return request.find("\r\n" + line + "\r\n") != std::string::npos;
}
// The 4 skips the two line breaks that end the headers; the request must contain them.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(IntegrationCore, StatusTextsAndSeenIds) {
  // The texts are translated, so the language is set before comparing them.
  set_ui_language("en");
  // The access text is used for 403 alone; 401 has its own text and other codes show their number.
  EXPECT_EQ(integration_http_error(401, "access"), "Invalid API key (401)");
  EXPECT_EQ(integration_http_error(403, "Key lacks access"), "Key lacks access");
  EXPECT_EQ(integration_http_error(404, "access"), "API error 404");
  EXPECT_EQ(integration_http_error(500, "access"), "API error 500");

  // Without this, an id left by an earlier test would make the first "ch_1" count as new.
  reset_seen_ids();
  EXPECT_FALSE(record_seen_id("stripe", "ch_1"));  // the first id after start only is remembered
  EXPECT_FALSE(record_seen_id("stripe", "ch_1"));
  EXPECT_TRUE(record_seen_id("stripe", "ch_2"));
  EXPECT_FALSE(record_seen_id("vercel", "ch_2"));  // each service has its own entry
  // Only the latest id of a service is kept: "ch_2" replaced "ch_1", so "ch_1" is new again.
  EXPECT_TRUE(record_seen_id("stripe", "ch_1"));
}

TEST_F(IntegrationTest, ErrorStatusesGiveExactErrorUpdates) {
  store("resend-api-key", "re_key");
  service.json("/emails", 401, {{"message", "bad"}});
  fetch_resend();
  service.json("/emails", 404, Json::object());
  fetch_resend();
  service.json("/emails", 403, Json::object());
  fetch_resend();
  const auto u = updates();
  ASSERT_EQ(u.size(), 3u);
  // An error update still carries an empty data object and a null event, so the members are the
  // same as after a success.
  EXPECT_EQ(u[0].dump(), R"j({"id":"integration_resend","data":{},"error":"Invalid API key (401)","event":null})j");
  EXPECT_EQ(u[1]["error"], "API error 404");
  EXPECT_EQ(u[2]["error"], "Key lacks access");
  EXPECT_TRUE(has_header(service.requests()[0], "Authorization: Bearer re_key"));
  EXPECT_TRUE(has_header(service.requests()[0], "Accept: application/json"));
  // The answer was set for the bare path "/emails", while the request also carries the query, so
  // the query needs its own check.
  EXPECT_EQ(test::request_target(service.requests()[0]), "/emails?limit=100");
}

TEST_F(IntegrationTest, NoKeyOrNoServerLeavesTheCardsAlone) {
  fetch_resend();
  fetch_calcom();
  fetch_notion();
  fetch_vercel();
  fetch_stripe();
  fetch_n8n();
  // The missing key is noticed before anything is sent, for all six services.
  EXPECT_TRUE(service.requests().empty());

  // Nothing listens there: no update, except Stripe's "No connection".
  integration_endpoints().notion = integration_endpoints().stripe = "http://127.0.0.1:1";
  store("notion-api-key", "secret_x");
  store("stripe-api-key", "sk_test_x");
  fetch_notion();
  fetch_stripe();
  const auto u = updates();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0]["id"], "integration_stripe");
  EXPECT_TRUE(u[0]["error"].get<std::string>().starts_with("No connection: ")) << u[0].dump();
  EXPECT_EQ(u[0]["data"], Json::object());
}

TEST_F(IntegrationTest, NotionSearchRequestTitlesAndTranslatedAccessText) {
  store("notion-api-key", "secret_abc");
  // Each entry bends one rule. Titles of pages sit in whichever property has the type "title", so
  // "Status" and the empty "Tags" are passed over for "Name". The page p2 has no edit time and is
  // dropped, as is the text "junk".
  const Json results = Json::parse(R"([
    {"object":"database","id":"db1","title":[],"last_edited_time":"2026-12-01T10:00:00Z","url":"https://notion.so/db1"},
    {"object":"page","id":"p1","last_edited_time":"2026-12-01T09:00:00Z","icon":{"type":"emoji","emoji":"📝"},
     "properties":{"Status":{"type":"status"},"Tags":{"type":"title","title":[]},
                   "Name":{"type":"title","title":[{"plain_text":"Plan"}]}}},
    {"object":"page","id":"p2","url":"https://notion.so/p2"},
    {"object":"database","id":"db2","title":[{"plain_text":"Tasks"}],"last_edited_time":"t",
     "icon":{"type":"external","emoji":"x"}},
    "junk"
  ])");
  service.json("/v1/search", 200, {{"object", "list"}, {"results", results}});
  fetch_notion();
  ASSERT_EQ(service.requests().size(), 1u);
  const std::string req = service.requests()[0];
  EXPECT_TRUE(req.starts_with("POST /v1/search HTTP/1.1\r\n"));
  EXPECT_TRUE(has_header(req, "Notion-Version: 2022-06-28"));
  EXPECT_TRUE(has_header(req, "Authorization: Bearer secret_abc"));
  EXPECT_TRUE(has_header(req, "Content-Type: application/json"));
  // The whole body is compared: newest edits first and at most three results.
  EXPECT_EQ(body_of(req), R"({"sort":{"direction":"descending","timestamp":"last_edited_time"},"page_size":3})");
  const auto u = updates();
  ASSERT_EQ(u.size(), 1u);
  // An empty title becomes "Untitled" and a missing url the home page. The emoji is taken only
  // from an icon of type "emoji", so the "x" of the external icon is ignored. Parsing and dumping
  // the expected text removes its line breaks but keeps its member order.
  EXPECT_EQ(u[0]["data"].dump(), Json::parse(R"({"pages":[
    {"id":"db1","title":"Untitled","emoji":null,"lastEditedAt":"2026-12-01T10:00:00Z","url":"https://notion.so/db1"},
    {"id":"p1","title":"Plan","emoji":"📝","lastEditedAt":"2026-12-01T09:00:00Z","url":"https://home.example/"},
    {"id":"db2","title":"Tasks","emoji":null,"lastEditedAt":"t","url":"https://home.example/"}]})").dump());

  // The access text is looked up when the fetch runs, so a language changed between two fetches
  // shows in the next error.
  ASSERT_TRUE(set_ui_language("de"));
  service.json("/v1/search", 403, Json::object());
  fetch_notion();
  EXPECT_EQ(updates().back()["error"], "Die Integration hat keinen Zugriff");
}

TEST_F(IntegrationTest, CalcomBookingsFollowTheFieldRules) {
  store("calcom-api-key", "cal_live_1");
  // A "start" that is present but no text drops the booking, even though b2 has a usable
  // startTime; startTime counts when "start" is missing. The note from the responses goes before
  // the description. The fourth booking has an object as id and unusable attendee and note values.
  Json data = Json::parse(R"([
    {"id":1,"title":"Intro","startTime":"2026-12-20T10:00:00Z","attendees":[{"name":"Ana","email":"ana@example.com"}],
     "responses":{"notes":{"value":"bring slides"}},"description":"desc"},
    {"id":"b2","start":42,"startTime":"2026-12-20T11:00:00Z"},
    {"uid":"x","start":"2026-12-21T09:00:00Z","status":"pending","attendees":[],"description":"only desc"},
    {"id":{"a":1},"start":"s","attendees":["not an object"],"responses":{"notes":{"value":3}}},
    7
  ])");
  // Twelve plain bookings show that the list is not cut: 17 entries less b2 and the number 7 leave
  // 15.
  for (int i = 0; i < 12; ++i) data.push_back({{"id", 100 + i}, {"start", "2027-01-" + std::to_string(10 + i)}});
  service.json("/v2/bookings", 200, {{"status", "success"}, {"data", data}});
  fetch_calcom();
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(test::request_target(service.requests()[0]), "/v2/bookings?status=upcoming");
  EXPECT_TRUE(has_header(service.requests()[0], "cal-api-version: 2024-08-13"));
  EXPECT_TRUE(has_header(service.requests()[0], "Authorization: Bearer cal_live_1"));
  const Json bookings = updates().at(0)["data"]["bookings"];
  ASSERT_EQ(bookings.size(), 15u);
  EXPECT_EQ(bookings[0].dump(), R"({"id":"1","title":"Intro","start":"2026-12-20T10:00:00Z","status":"accepted",)"
                                R"("attendeeName":"Ana","attendeeEmail":"ana@example.com","attendeeNotes":"bring slides"})");
  // The uid does not replace a missing id, which becomes an empty text. Missing titles read
  // "Meeting", and the description serves as the note because there is no response.
  EXPECT_EQ(bookings[1].dump(), R"({"id":"","title":"Meeting","start":"2026-12-21T09:00:00Z","status":"pending",)"
                                R"("attendeeName":null,"attendeeEmail":null,"attendeeNotes":"only desc"})");
  // An id that is no text is written as its JSON, so the object stays an id and the number 1
  // became "1" above.
  EXPECT_EQ(bookings[2]["id"], R"({"a":1})");
  EXPECT_EQ(bookings[2]["attendeeName"], nullptr);
  EXPECT_EQ(bookings[2]["attendeeNotes"], nullptr);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(bookings[3 + i]["id"], std::to_string(100 + i));
  EXPECT_EQ(updates()[0]["event"], nullptr);
}

TEST_F(IntegrationTest, ResendKeepsUsableMailsAmongTheFirstFiveAndAnIntegerTotal) {
  store("resend-api-key", "re_1");
  // The mail without an id is the third of six. It uses up one of the first five places, so m1,
  // m2, m4 and m5 remain and m6 is not moved up.
  const Json data = Json::parse(R"([
    {"id":"m1","to":"a@example.com","subject":"Hi","created_at":"c1","last_event":"delivered"},
    {"id":"m2","to":["b@example.com","c@example.com"]},
    {"to":"no-id@example.com"},
    {"id":"m4","to":5,"subject":7},
    {"id":"m5"},
    {"id":"m6"}
  ])");
  // extra is merged into the answer beside the mails, and total is what the card must then show.
  struct Case {
    Json extra;
    Json total;
  };
  // "count" is read only when "total" is missing: with 7.5 as total the card shows null, not the
  // count 7. The last value is 2^64 - 1, too large for a signed 64-bit integer, and gives null as
  // well.
  const Case cases[] = {{{{"count", 7}}, 7}, {{{"total", 7.5}, {"count", 7}}, nullptr}, {{{"total", 12}}, 12},
                        {{{"total", "7"}}, nullptr}, {Json::object(), nullptr}, {{{"total", 18446744073709551615ull}}, nullptr}};
  for (const auto& c : cases) {
    // Each round reads the first update, so those of the round before must go.
    emitter->clear();
    Json body = {{"data", data}};
    body.update(c.extra);
    service.json("/emails", 200, body);
    fetch_resend();
    const Json card = updates().at(0)["data"];
    EXPECT_EQ(card["total"], c.total) << c.extra.dump();
    ASSERT_EQ(card["emails"].size(), 4u);
    EXPECT_EQ(card["emails"][0].dump(),
              R"({"id":"m1","to":["a@example.com"],"subject":"Hi","createdAt":"c1","lastEvent":"delivered"})");
    EXPECT_EQ(card["emails"][1]["to"], Json::parse(R"(["b@example.com","c@example.com"])"));
    // Wrong types become empty values here: the number 5 gives an empty list of receivers, and 7
    // an empty subject. A single text as receiver becomes a list of one.
    EXPECT_EQ(card["emails"][2].dump(), R"({"id":"m4","to":[],"subject":"","createdAt":"","lastEvent":""})");
    EXPECT_EQ(card["emails"][3]["id"], "m5");
  }
  // A body that is not JSON reads as an empty object.
  emitter->clear();
  service.route("/emails", test::http_answer(200, "<html>"));
  fetch_resend();
  EXPECT_EQ(updates().at(0)["data"].dump(), R"({"emails":[],"total":null})");
}

// A charge with the members the reader needs; extra is merged last and can replace them, for
// example created with 0.
Json charge(const std::string& id, Json amount, Json extra = Json::object()) {
  Json c = {{"id", id}, {"amount", amount}, {"currency", "eur"}, {"created", 1765000000}};
  c.update(extra);
  return c;
}

TEST_F(IntegrationTest, StripeBalancePaymentsAndNewPaymentEvent) {
  store("stripe-api-key", "sk_test_51abc");
  // The balance adds the available and pending amounts, 1000 + 500 = 1500, and the text "9" adds
  // nothing. The currency shown is that of the available entry.
  service.json("/v1/balance", 200,
               Json::parse(R"({"available":[{"amount":1000,"currency":"eur"}],"pending":[{"amount":500,"currency":"usd"},{"amount":"9"}]})"));
  service.json("/v1/charges", 200, {{"data", {charge("ch_1", 990, {{"description", "Pro plan"}})}}});
  fetch_stripe();
  auto u = updates();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0]["event"], nullptr);  // the first fetch after start announces nothing
  EXPECT_EQ(u[0]["data"]["balance"], 1500);
  EXPECT_EQ(u[0]["data"]["currency"], "eur");
  // The creation time is in seconds and the card wants milliseconds, so 1765000000 becomes
  // 1765000000000. The charge has no status here and reads as "succeeded".
  EXPECT_EQ(u[0]["data"]["payments"][0].dump(),
            R"({"id":"ch_1","amount":990,"currency":"eur","description":"Pro plan","createdAt":1765000000000,"status":"succeeded"})");
  const auto targets = service.targets();
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/balance", "/v1/charges?limit=3"}));
  // The key is the user name of basic authentication with an empty password, hence the colon after
  // it.
  for (const auto& r : service.requests())
    EXPECT_TRUE(has_header(r, "Authorization: Basic " + base64_encode("sk_test_51abc:")));

  // A new charge of 1250 without description or billing name; skipped charges do not count.
  service.json("/v1/balance", 200, Json::object());
  service.json("/v1/charges", 200,
               {{"data", {charge("ch_2", 1250, {{"billing_details", {{"name", nullptr}}}, {"created", 0}, {"status", "failed"}}),
                          charge("ch_3", 1.5), charge("ch_1", 990)}}});
  fetch_stripe();
  u = updates();
  ASSERT_EQ(u.size(), 2u);
  // With neither description nor billing name the label is the amount in hundredths: 1250 gives
  // "12.50". The event belongs to ch_2, the newest charge, whose id differs from the remembered
  // ch_1.
  EXPECT_EQ(u[1]["event"].dump(), R"({"success":true,"label":"12.50","detail":null})");
  // An empty balance answer is not an error: it reads as 0 with "eur" as the currency.
  EXPECT_EQ(u[1]["data"]["balance"], 0);
  EXPECT_EQ(u[1]["data"]["currency"], "eur");
  // ch_3 is dropped because 1.5 is no integer amount.
  ASSERT_EQ(u[1]["data"]["payments"].size(), 2u);
  EXPECT_EQ(u[1]["data"]["payments"][0]["createdAt"], 0);
  EXPECT_EQ(u[1]["data"]["payments"][0]["status"], "failed");
  EXPECT_EQ(u[1]["data"]["payments"][0]["description"], nullptr);

  // The billing name stands in for a missing description.
  service.json("/v1/charges", 200, {{"data", {charge("ch_4", 700, {{"billing_details", {{"name", "Ana"}}}})}}});
  fetch_stripe();
  EXPECT_EQ(updates().back()["event"]["label"], "Ana");

  // 403 on the balance: the secret-key hint; 403 on the charges: nothing at all.
  emitter->clear();
  service.json("/v1/balance", 403, Json::object());
  fetch_stripe();
  service.json("/v1/balance", 200, Json::object());
  service.json("/v1/charges", 403, Json::object());
  fetch_stripe();
  // Both fetches since the clearing are counted together, so a second update from the charges
  // would show in the size.
  u = updates();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0]["error"], "Use a secret key (sk_live_…), not a publishable key (pk_live_…).");
}

TEST_F(IntegrationTest, VercelListsFinishedDeploymentsAndAnnouncesANewOne) {
  store("vercel-token", "vc_tok");
  // extra is merged last, so a test can spoil one member of an otherwise complete deployment.
  auto deployment = [](const std::string& uid, const std::string& state, Json extra = Json::object()) {
    Json d = {{"uid", uid}, {"name", "site"}, {"url", "site-" + uid + ".vercel.app"}, {"state", state}, {"createdAt", 1765000000123}};
    d.update(extra);
    return d;
  };
  service.json("/v6/deployments", 200,
               {{"deployments", {deployment("d0", "BUILDING"),
                                 deployment("d1", "READY", {{"meta", {{"githubCommitMessage", 5}, {"gitlabCommitMessage", "fix"}, {"bitbucketBranch", "main"}}}}),
                                 deployment("d2", "ERROR", {{"url", nullptr}, {"createdAt", "x"}}),
                                 deployment("d3", "READY", {{"name", 1}})}}});
  fetch_vercel();
  auto u = updates();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(test::request_target(service.requests()[0]), "/v6/deployments?limit=5");
  EXPECT_TRUE(has_header(service.requests()[0], "Authorization: Bearer vc_tok"));
  EXPECT_EQ(u[0]["event"], nullptr);
  // d0 is still building and d3 has a number as name, so both are left out. The message skips the
  // number under the GitHub key and takes the GitLab one. An unusable url becomes empty and an
  // unusable time 0. Times are written as floating-point numbers, hence the ".0" in the expected
  // text.
  EXPECT_EQ(u[0]["data"].dump(), Json::parse(R"({"deployments":[
    {"id":"d1","projectName":"site","url":"site-d1.vercel.app","state":"READY","createdAt":1765000000123.0,"commitMessage":"fix","branch":"main"},
    {"id":"d2","projectName":"site","url":"","state":"ERROR","createdAt":0.0,"commitMessage":null,"branch":null}]})").dump());

  // d1 was remembered by the first fetch, so the newer d4 raises an event, and "CANCELED" makes it
  // an unsuccessful one.
  service.json("/v6/deployments", 200, {{"deployments", {deployment("d4", "CANCELED"), deployment("d1", "READY")}}});
  fetch_vercel();
  EXPECT_EQ(updates().back()["event"].dump(), R"({"success":false,"label":"site","detail":null})");
  service.json("/v6/deployments", 200, {{"deployments", {deployment("d5", "READY")}}});
  fetch_vercel();
  EXPECT_EQ(updates().back()["event"]["success"], true);

  service.json("/v6/deployments", 403, Json::object());
  fetch_vercel();
  EXPECT_EQ(updates().back()["error"], "Token lacks access");
}

// One run in a list. "finished" is true for any status, so the running case below shows that the
// status decides.
Json n8n_list(const std::string& id, const std::string& status) {
  return {{"data", {{{"id", id}, {"status", status}, {"finished", true}}}}};
}

TEST_F(IntegrationTest, N8nFallsBackToRestAndAnnouncesOnlyNewFinishedRuns) {
  store("n8n-api-key", "n8n_key");
  // The path of the stored address is kept and its closing slashes are removed; the targets below
  // start with "/n8n/api" and "/n8n/rest".
  store("n8n-url", service.base() + "/n8n//");
  const std::string rest = "/n8n/rest/executions";
  service.json(rest, 200, n8n_list("41", "success"));
  fetch_n8n();  // /api/v1 answers 404: read through /rest; the first finished run is only remembered
  EXPECT_TRUE(updates().empty());
  EXPECT_EQ(service.targets(), (std::vector<std::string>{"/n8n/api/v1/executions?limit=1&includeData=false",
                                                          "/n8n/rest/executions?limit=1&includeData=false"}));
  EXPECT_TRUE(has_header(service.requests()[0], "X-N8N-API-KEY: n8n_key"));
  EXPECT_TRUE(has_header(service.requests()[0], "Accept: application/json"));
  EXPECT_NE(log_text().find("n8n list HTTP 404 Not Found"), std::string::npos);

  // A running execution is neither announced nor remembered.
  service.json(rest, 200, n8n_list("42", "running"));
  fetch_n8n();
  EXPECT_TRUE(updates().empty());

  // A new success with three items on its last node; the detail comes from the third detail path.
  const std::string long_text(80, 'x');
  // Only the first item is summarised, so the other two can be empty and serve the count alone. It
  // has five members to show that the summary stops after four.
  Json items = Json::array();
  items.push_back({{"json", {{"name", long_text}, {"tags", {1, 2}}, {"meta", {{"a", 1}}}, {"ok", true}, {"fifth", 5}}}});
  items.push_back({{"json", Json::object()}});
  items.push_back({{"json", Json::object()}});
  // The node named as last executed is looked up in runData, and the items lie under its first run
  // and first output.
  Json detail = {{"workflowData", {{"name", "Daily report"}}},
                 {"data", {{"resultData", {{"lastNodeExecuted", "Send mail"},
                                           {"runData", {{"Send mail", {{{"data", {{"main", {items}}}}}}}}}}}}}};
  service.json(rest, 200, n8n_list("42", "success"));
  service.json("/n8n/rest/executions/42", 200, detail);
  fetch_n8n();
  auto u = updates();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0]["id"], "integration_n8n");
  EXPECT_EQ(u[0]["data"].dump(), R"({"workflow":"Daily report","status":"success"})");
  EXPECT_EQ(u[0]["event"]["success"], true);
  EXPECT_EQ(u[0]["event"]["label"], "Daily report");
  // A text is cut to 50 of its 80 characters, a list shows its length and an object just a
  // placeholder. The member "fifth" is missing.
  EXPECT_EQ(u[0]["event"]["detail"], "→ Send mail · 3 items\nname: " + std::string(50, 'x') + "\ntags: [2]\nmeta: {…}\nok: true");
  EXPECT_NE(log_text().find("n8n execution 42 success · Daily report"), std::string::npos);
  std::vector<std::string> detail_targets;
  // The list requests are in the same record, so the detail requests are picked out by the run's
  // id.
  for (const auto& t : service.targets())
    if (t.find("/42") != std::string::npos) detail_targets.push_back(t);
  // The paths are tried in this order until one answers; the last is reached because the first two
  // give 404.
  EXPECT_EQ(detail_targets, (std::vector<std::string>{"/n8n/api/v1/executions/42?includeData=true", "/n8n/api/v1/executions/42",
                                                       "/n8n/rest/executions/42?includeData=true"}));

  // One item: no plural; a failure names its node; a numeric id is read as its digits.
  detail["data"]["resultData"]["runData"]["Send mail"][0]["data"]["main"][0] = Json::array({{{"json", Json::object()}}});
  // This answer is a bare array without the "data" member around it, and has to be read the same
  // way. From here on the first path answers.
  service.route("/n8n/api/v1/executions", test::http_answer(200, Json::array({{{"id", 43}, {"status", "success"}}}).dump()));
  service.json("/n8n/api/v1/executions/43", 200, detail);
  fetch_n8n();
  // An item without members adds no lines, so the detail ends after the count.
  EXPECT_EQ(updates().back()["event"]["detail"], "→ Send mail · 1 item");

  service.json("/n8n/api/v1/executions", 200, n8n_list("44", "error"));
  // There is no workflowData here, so the label comes from "name". The failing node and its
  // message take the place of the item summary.
  service.json("/n8n/api/v1/executions/44", 200,
               {{"name", "Sync"}, {"data", {{"resultData", {{"error", {{"message", "boom"}, {"node", {{"name", "HTTP Request"}}}}}}}}}});
  fetch_n8n();
  EXPECT_EQ(updates().back()["event"].dump(), R"({"success":false,"label":"Sync","detail":"HTTP Request\nboom"})");

  // Every detail request failing: the label stays "Workflow".
  service.json("/n8n/api/v1/executions", 200, n8n_list("45", "crashed"));
  fetch_n8n();
  EXPECT_EQ(updates().back()["event"].dump(), R"({"success":false,"label":"Workflow","detail":null})");
  // Runs 42 to 45 gave one update each; run 41 and the running 42 gave none.
  EXPECT_EQ(updates().size(), 4u);
}

TEST_F(IntegrationTest, RedirectsAreFollowedOnlyOnTheSameOrigin) {
  store("vercel-token", "vc_tok");
  // Same scheme, host and port: followed, with the token.
  service.route("/v6/deployments", test::http_answer(302, "", "Location: /moved?limit=5\r\n"));
  service.json("/moved", 200, {{"deployments", Json::array()}});
  fetch_vercel();
  EXPECT_EQ(service.targets(), (std::vector<std::string>{"/v6/deployments?limit=5", "/moved?limit=5"}));
  // The token has to be sent again to the new path, since a request without it would be refused
  // there.
  EXPECT_TRUE(has_header(service.requests()[1], "Authorization: Bearer vc_tok"));
  EXPECT_EQ(updates().at(0)["error"], nullptr);

  // Another port on the same host: not followed, mapped like any other status.
  test::FakeService other;
  // The other service would answer properly, so its empty request list shows that the redirect was
  // not followed, not that the following failed.
  other.json("/steal", 200, {{"deployments", Json::array()}});
  service.route("/v6/deployments", test::http_answer(307, "", "Location: " + other.base() + "/steal\r\n"));
  emitter->clear();
  fetch_vercel();
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(updates().at(0)["error"], "API error 307");

  // The n8n key stays home too.
  store("n8n-api-key", "n8n_key");
  store("n8n-url", service.base());
  service.route("/api/v1/executions", test::http_answer(301, "", "Location: " + other.base() + "/steal\r\n"));
  // Both n8n paths redirect, because the fallback is tried after the first one and could carry the
  // key away just as well.
  service.route("/rest/executions", test::http_answer(302, "", "Location: " + other.base() + "/steal\r\n"));
  fetch_n8n();
  EXPECT_TRUE(other.requests().empty());
  EXPECT_NE(log_text().find("n8n list HTTP 301 Moved Permanently"), std::string::npos);
}

TEST(N8nSummary, MembersAndValues) {
  // No value gives no summary, while an object without members gives an empty one.
  EXPECT_EQ(n8n_json_summary(nullptr), std::nullopt);
  const Json empty = Json::object();
  EXPECT_EQ(n8n_json_summary(&empty), "");
  const Json values = Json::parse(R"({"n":null,"b":false,"x":1.5,"s":"ééé"})");
  EXPECT_EQ(n8n_json_summary(&values), "n: null\nb: false\nx: 1.5\ns: ééé");
  Json utf = {{"s", std::string(60, 'a')}};
  // The limit counts characters, not bytes: the two-byte first letter and 49 times "b" make 50. A
  // cut at 50 bytes would keep one "b" less.
  utf["s"] = std::string("é") + std::string(60, 'b');
  EXPECT_EQ(n8n_json_summary(&utf), "s: é" + std::string(49, 'b'));
}

}  // namespace
