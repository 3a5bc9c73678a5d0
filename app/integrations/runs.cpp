// n8n, Vercel and Stripe: cards that also announce a newly finished run or a new payment.
#include <algorithm>
#include <array>

#include "app/foundation/log.h"
#include "app/foundation/secrets.h"
#include "app/foundation/translate.h"
#include "app/foundation/util.h"
#include "app/integrations/fetchers.h"
#include "app/integrations/integrations.h"
#include "app/integrations/json_members.h"

namespace {

using json_members::i64_member;
using json_members::list_member;
using json_members::member;
using json_members::object_member;
using json_members::text_member;

Json text_or_null_member(const Json& object, const char* key) { return text_or_null(text_member(object, key)); }

// The first of the keys whose value is a text.
Json first_text(const Json* object, std::initializer_list<const char*> keys) {
  // A null object is accepted, so callers can pass an optional member unchecked. An empty text
  // still counts as a text and ends the search.
  if (!object) return nullptr;
  for (const char* key : keys)
    if (auto t = text_member(*object, key)) return *t;
  return nullptr;
}

// --- n8n -----------------------------------------------------------------------------------------

HttpRequest n8n_get(const std::string& key, std::string url) {
  return HttpRequest{.url = std::move(url), .headers = {{"X-N8N-API-KEY", key}, {"Accept", "application/json"}}};
}

// The execution list of one base path, or nullopt when that path gives none.
std::optional<Json> n8n_list(const HttpClient& client, const std::string& key, const std::string& url) {
  // No answer, an HTTP error, unreadable JSON and an unexpected shape all end in nullopt, which
  // makes the caller try its other base path. An empty list is a valid result and does not.
  auto answer = integration_send(client, n8n_get(key, url));
  if (!answer) return std::nullopt;
  if (!answer->ok()) {
    app_log("n8n list HTTP " + std::to_string(answer->status) + " " + std::string(http_reason_phrase(answer->status)));
    return std::nullopt;
  }
  // With exceptions switched off, bad JSON comes back as a discarded value instead of throwing.
  Json body = Json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  if (body.is_array()) return body;
  if (const Json* data = list_member(body, "data")) return *data;
  return std::nullopt;
}

// Counts characters by the bytes that start one: UTF-8 continuation bytes have the form 10xxxxxx
// and are passed over. For "aéb" and 2 characters the loop stops at the b with i = 3, so the two
// bytes of é stay together.
std::string utf8_prefix(const std::string& text, size_t chars) {
  size_t count = 0, i = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == chars) break;
      ++count;
    }
    ++i;
  }
  return text.substr(0, i);
}

// Describes the output of the node that ran last, found at runData[node][0].data.main[0]. One item
// {"id": 7} from a node named Send gives "→ Send · 1 item" and, on a second line, "id: 7". A
// missing step on that path gives no detail.
std::optional<std::string> success_detail(const Json& result) {
  const auto node = text_member(result, "lastNodeExecuted");
  if (!node) return std::nullopt;
  const Json* run_data = object_member(result, "runData");
  const Json* runs = run_data ? list_member(*run_data, node->c_str()) : nullptr;
  if (!runs || runs->empty()) return std::nullopt;
  const Json* data = object_member(runs->front(), "data");
  const Json* main = data ? list_member(*data, "main") : nullptr;
  // The first output may be something other than a list, such as null, and then there are no items
  // to count.
  if (!main || main->empty() || !main->front().is_array()) return std::nullopt;
  const Json& items = main->front();
  std::string detail = "→ " + *node + " · " + std::to_string(items.size()) + " item" + (items.size() == 1 ? "" : "s");
  const Json* json = items.empty() ? nullptr : object_member(items.front(), "json");
  if (auto summary = n8n_json_summary(json); summary && !summary->empty()) detail += "\n" + *summary;
  return detail;
}

// The error of the whole run goes first, headed by the node's name when it carries one: node Load
// with message "timeout" gives "Load" and "timeout" on two lines. Without such an error, the
// nodes' own first runs are searched.
std::optional<std::string> failure_detail(const Json& result) {
  if (const Json* error = member(result, "error")) {
    // An error that is not an object, or has no message text, yields an empty message here.
    const std::string message = text_member(*error, "message").value_or("");
    if (const Json* node = object_member(*error, "node"))
      if (auto name = text_member(*node, "name"); name && !name->empty()) return *name + "\n" + message;
    return message;
  }
  const Json* run_data = object_member(result, "runData");
  if (!run_data) return std::nullopt;
  // Takes the first node whose first run holds an error with a message text; entries of another
  // shape are passed over.
  for (const auto& [name, runs] : run_data->items()) {
    if (!runs.is_array() || runs.empty() || !runs.front().is_object()) continue;
    const Json* error = object_member(runs.front(), "error");
    if (!error) continue;
    if (auto message = text_member(*error, "message")) return name + "\n" + *message;
  }
  return std::nullopt;
}

// --- Stripe ----------------------------------------------------------------------------------------

// Exact for every amount, unlike a division in floating point.
std::string two_decimals(int64_t cents) {
  // Negating in unsigned arithmetic keeps the smallest 64-bit value defined, which has no positive
  // signed counterpart. For -1205 the magnitude is 1205, split into 12 and 5, and the padding zero
  // makes it "-12.05".
  const uint64_t magnitude = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  const uint64_t fraction = magnitude % 100;
  return (cents < 0 ? "-" : "") + std::to_string(magnitude / 100) + (fraction < 10 ? ".0" : ".") + std::to_string(fraction);
}

}  // namespace

// Lists the first four members, one per line, with containers shortened: {"id": 7, "tags": ["a",
// "b"]} becomes "id: 7" and "tags: [2]". An empty object gives an empty text, which success_detail
// leaves out.
std::optional<std::string> n8n_json_summary(const Json* object) {
  if (!object || !object->is_object()) return std::nullopt;
  std::string out;
  int count = 0;
  for (const auto& [name, value] : object->items()) {
    if (count == 4) break;
    if (count++ > 0) out += '\n';
    out += name + ": ";
    // Cut by characters, not bytes, because a split UTF-8 sequence would make the text invalid
    // when it is later written as JSON.
    if (value.is_string()) out += utf8_prefix(value.get<std::string>(), 50);
    else if (value.is_array()) out += "[" + std::to_string(value.size()) + "]";
    else if (value.is_object()) out += "{…}";
    else out += value.dump();
  }
  return out;
}

// Works in two stages: a cheap request for the newest execution without its data, then a detailed
// one only if that execution is finished and not yet recorded. No update is sent in the other
// cases.
void fetch_n8n() {
  const auto key = api_secret("n8n-api-key");
  // Trailing slashes are stripped from this copy because the paths appended below start with one.
  auto base = api_secret("n8n-url");
  if (!key || !base) return;
  while (!base->empty() && base->back() == '/') base->pop_back();
  const HttpClient client = integration_client();
  auto list = n8n_list(client, *key, *base + "/api/v1/executions?limit=1&includeData=false");
  if (!list) list = n8n_list(client, *key, *base + "/rest/executions?limit=1&includeData=false");
  if (!list || list->empty() || !list->front().is_object()) return;
  const Json& newest = list->front();
  std::string id;
  const Json* raw_id = member(newest, "id");
  // The id may arrive as text or as a number; 231 and "231" both become the text 231, so they
  // compare equal as seen ids.
  if (raw_id && raw_id->is_string()) id = raw_id->get<std::string>();
  else if (raw_id && raw_id->is_number()) id = raw_id->dump();
  else return;
  const std::string status = text_member(newest, "status").value_or("");
  static constexpr std::array<std::string_view, 5> kFinished{"success", "error", "crashed", "canceled", "failed"};
  // This check must stay ahead of record_seen_id: a run recorded while still in progress would no
  // longer count as new once it finishes, and its event would be lost.
  if (std::find(kFinished.begin(), kFinished.end(), status) == kFinished.end()) return;
  if (!record_seen_id("n8n", id)) return;

  const bool success = status == "success";
  std::string label = translate("Workflow");
  std::optional<std::string> detail;
  // Tried from the fullest form to the plainest, public path first. The first answer that parses
  // ends the loop even if it lacks a name or result data. If none does, the event still goes out
  // with the default label and no detail.
  for (const char* path : {"/api/v1/executions/{id}?includeData=true", "/api/v1/executions/{id}",
                           "/rest/executions/{id}?includeData=true", "/rest/executions/{id}"}) {
    std::string url = *base + path;
    url.replace(url.find("{id}"), 4, id);
    auto answer = integration_send(client, n8n_get(*key, url));
    if (!answer || !answer->ok()) continue;
    Json body = Json::parse(answer->body, nullptr, false);
    if (body.is_discarded()) continue;
    // The name inside workflowData wins over one at the top level; with neither, the translated
    // default stays.
    if (const Json* workflow = object_member(body, "workflowData"); workflow && text_member(*workflow, "name"))
      label = *text_member(*workflow, "name");
    else if (auto name = text_member(body, "name"))
      label = *name;
    const Json* data = object_member(body, "data");
    if (const Json* result = data ? object_member(*data, "resultData") : nullptr)
      detail = success ? success_detail(*result) : failure_detail(*result);
    break;
  }
  app_log("n8n execution " + id + " " + status + " · " + label);
  IntegrationUpdate update{.id = "integration_n8n"};
  update.data = Json::object();
  update.data["workflow"] = label;
  update.data["status"] = status;
  update.event = IntegrationEvent{.success = success, .label = label, .detail = detail};
  emit_integration(update);
}

// Reduces one deployment to the card's fields. A missing uid, name or state, or a state outside
// the caller's list, drops it; the remaining fields get defaults.
std::optional<Json> parse_vercel_deployment(const Json& element, std::span<const std::string_view> accepted_states) {
  if (!element.is_object()) return std::nullopt;
  const auto id = text_member(element, "uid");
  const auto name = text_member(element, "name");
  const auto state = text_member(element, "state");
  if (!id || !name || !state) return std::nullopt;
  if (std::find(accepted_states.begin(), accepted_states.end(), *state) == accepted_states.end()) return std::nullopt;
  const Json* meta = object_member(element, "meta");
  const Json* created = member(element, "createdAt");
  Json out = Json::object();
  out["id"] = *id;
  out["projectName"] = *name;
  out["url"] = text_member(element, "url").value_or("");
  out["state"] = *state;
  // Read as a double, so whole and fractional numbers are both taken; anything else becomes 0.
  out["createdAt"] = created && created->is_number() ? created->get<double>() : 0.0;
  // The meta keys differ by Git host, so the three spellings are tried in turn, and the field is
  // null when none holds a text.
  out["commitMessage"] = first_text(meta, {"githubCommitMessage", "gitlabCommitMessage", "bitbucketCommitMessage"});
  out["branch"] = first_text(meta, {"githubCommitRef", "gitlabCommitRef", "bitbucketBranch"});
  return out;
}

void fetch_vercel() {
  const auto token = api_secret("vercel-token");
  if (!token) return;
  const HttpClient client = integration_client();
  auto answer = integration_send(
      client, HttpRequest{.url = integration_endpoints().vercel + "/v6/deployments?limit=5",
                          .headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}}});
  // Without an answer nothing is emitted, whereas an HTTP error is sent on as the card's error
  // text.
  if (!answer) return;
  IntegrationUpdate update{.id = "integration_vercel"};
  if (!answer->ok()) {
    update.error = integration_http_error(answer->status, translate("Token lacks access"));
    return emit_integration(update);
  }
  static constexpr std::array<std::string_view, 3> kFinished{"READY", "ERROR", "CANCELED"};
  const Json body = integration_body_json(*answer);
  Json deployments = Json::array();
  if (const Json* list = list_member(body, "deployments"))
    for (const Json& element : *list)
      if (auto d = parse_vercel_deployment(element, kFinished)) deployments.push_back(std::move(*d));
  // The list is already filtered here, so for a building deployment followed by a ready one the
  // ready one is the front. The building one is recorded only after it reaches a finished state.
  if (!deployments.empty()) {
    const Json& first = deployments.front();
    // Indexing a const object requires the key to exist; parse_vercel_deployment sets id, state
    // and projectName on each entry it returns.
    if (record_seen_id("vercel", first["id"].get<std::string>()))
      update.event = IntegrationEvent{.success = first["state"] == "READY",
                                      .label = first["projectName"].get<std::string>()};
  }
  update.data = Json::object();
  update.data["deployments"] = std::move(deployments);
  emit_integration(update);
}

// Needs an id, an integer amount and a currency, otherwise the charge is dropped. The amount stays
// in the currency's smallest unit, as Stripe sends it.
std::optional<Json> parse_stripe_charge(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto id = text_member(element, "id");
  const auto amount = i64_member(element, "amount");
  const auto currency = text_member(element, "currency");
  if (!id || !amount || !currency) return std::nullopt;
  Json description = text_or_null_member(element, "description");
  // Without a description text, the payer's name from billing_details stands in; with neither the
  // field is null and the event label falls back to the amount.
  if (description.is_null())
    if (const Json* billing = object_member(element, "billing_details")) description = text_or_null_member(*billing, "name");
  // Stripe counts in seconds and the card in milliseconds: 1700000000 becomes 1700000000000. An
  // absent value gives 0.
  const int64_t created = i64_member(element, "created").value_or(0);
  Json out = Json::object();
  out["id"] = *id;
  out["amount"] = *amount;
  out["currency"] = *currency;
  out["description"] = std::move(description);
  // Beyond any real date the product would overflow; such a value counts as absent.
  const bool representable = created > INT64_MIN / 1000 && created < INT64_MAX / 1000;
  out["createdAt"] = representable ? created * 1000 : int64_t{0};
  out["status"] = text_member(element, "status").value_or("succeeded");
  return out;
}

// Asks for the balance and then for the latest charges, and emits one update built from both. Only
// the balance request reports its failures as an error text.
void fetch_stripe() {
  const auto key = api_secret("stripe-api-key");
  if (!key) return;
  // Basic authentication joins user and password with a colon; the key is the user and the
  // password is empty, hence the bare colon at the end.
  const HttpHeaders auth{{"Authorization", "Basic " + base64_encode(*key + ":")}};
  const HttpClient client = integration_client();
  IntegrationUpdate update{.id = "integration_stripe"};
  auto balance_answer = integration_send(client, HttpRequest{.url = integration_endpoints().stripe + "/v1/balance", .headers = auth});
  if (!balance_answer) {
    update.error = translate("No connection: {error}", {{"error", balance_answer.error()}});
    return emit_integration(update);
  }
  if (!balance_answer->ok()) {
    update.error = integration_http_error(
        balance_answer->status, translate("Use a secret key (sk_live_…), not a publishable key (pk_live_…)."));
    return emit_integration(update);
  }
  const Json balance_body = integration_body_json(*balance_answer);
  int64_t balance = 0;
  std::optional<std::string> currency;
  bool first = true;
  // Available and pending amounts are added up: 1000 and 250 give 1250. The currency is that of
  // the very first entry met, and a missing amount adds 0.
  for (const char* part : {"available", "pending"}) {
    const Json* list = list_member(balance_body, part);
    if (!list) continue;
    for (const Json& entry : *list) {
      // Wraps rather than overflows: a sum past the 64-bit range is no real balance anyway.
      balance = static_cast<int64_t>(static_cast<uint64_t>(balance) + static_cast<uint64_t>(i64_member(entry, "amount").value_or(0)));
      if (first) currency = text_member(entry, "currency");
      first = false;
    }
  }
  auto charges_answer =
      integration_send(client, HttpRequest{.url = integration_endpoints().stripe + "/v1/charges?limit=3", .headers = auth});
  // If the charges fail, the balance just read is dropped too, so no update with a missing payment
  // list goes out.
  if (!charges_answer || !charges_answer->ok()) return;
  const Json charges_body = integration_body_json(*charges_answer);
  Json payments = Json::array();
  if (const Json* list = list_member(charges_body, "data"))
    for (const Json& element : *list)
      if (auto p = parse_stripe_charge(element)) payments.push_back(std::move(*p));
  if (!payments.empty()) {
    const Json& newest = payments.front();
    const std::string id = newest["id"].get<std::string>();
    // The empty id is tested first so that it never gets recorded as seen.
    if (!id.empty() && record_seen_id("stripe", id)) {
      // A charge of 1999 without a description is announced as "19.99".
      const std::string label = newest["description"].is_string() ? newest["description"].get<std::string>()
                                                                   : two_decimals(newest["amount"].get<int64_t>());
      update.event = IntegrationEvent{.success = true, .label = label};
    }
  }
  update.data = Json::object();
  update.data["balance"] = balance;
  update.data["currency"] = currency.value_or("eur");
  update.data["payments"] = std::move(payments);
  emit_integration(update);
}
