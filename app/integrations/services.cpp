// Cal.com, Notion and Resend: one request each, reduced to a card; no events.
#include <functional>

#include "app/foundation/secrets.h"
#include "app/foundation/translate.h"
#include "app/integrations/fetchers.h"
#include "app/integrations/integrations.h"

namespace {

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A member of another type is treated like a missing one. The fallback may be a JSON null, which
// callers use to mark a field as unknown.
Json text_or(const Json& object, const char* key, Json fallback) {
  const Json* v = member(object, key);
  return v && v->is_string() ? *v : fallback;
}

// The parts in which the services differ; run_service_fetch supplies the shared course of key,
// request, error and card.
struct ServiceFetch {
  const char* id;
  const char* secret;
  std::function<HttpRequest(const std::string& key)> request;
  const char* access_text;
  std::function<Json(const Json& body)> card;
};

// A missing or empty key, or no answer at all, ends the fetch without an update. An HTTP error
// emits an update with only the error text; otherwise the card function turns the body into the
// data.
void run_service_fetch(const ServiceFetch& f) {
  const auto key = api_secret(f.secret);
  if (!key || key->empty()) return;
  const HttpClient client = integration_client();
  const auto answer = integration_send(client, f.request(*key));
  if (!answer) return;
  IntegrationUpdate update{.id = f.id};
  if (!answer->ok()) {
    update.error = integration_http_error(answer->status, translate(f.access_text));
    return emit_integration(update);
  }
  update.data = f.card(integration_body_json(*answer));
  emit_integration(update);
}

// Returns a reference in both cases, so the fallback has to be a static that outlives the call. A
// list that was found belongs to the body, which must stay alive while it is used.
const Json& list_member(const Json& body, const char* key) {
  static const Json empty = Json::array();
  const Json* list = member(body, key);
  return list && list->is_array() ? *list : empty;
}

}  // namespace

std::optional<Json> parse_calcom_booking(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const Json* start = member(element, "start");
  // The second name is tried only when the first is absent; a start of the wrong type drops the
  // booking.
  if (!start) start = member(element, "startTime");
  if (!start || !start->is_string()) return std::nullopt;
  Json out = Json::object();
  const Json* id = member(element, "id");
  // The id is written out as JSON text, so the number 42 becomes "42"; an absent id becomes an
  // empty text.
  out["id"] = id ? id->dump() : std::string();
  out["title"] = text_or(element, "title", "Meeting");
  out["start"] = *start;
  out["status"] = text_or(element, "status", "accepted");
  Json name = nullptr, email = nullptr;
  // Only the first attendee is shown. Name and email stay null when the list is empty or its first
  // entry is no object.
  if (const Json* attendees = member(element, "attendees"); attendees && attendees->is_array() && !attendees->empty()) {
    const Json& first = attendees->front();
    if (first.is_object()) {
      name = text_or(first, "name", nullptr);
      email = text_or(first, "email", nullptr);
    }
  }
  out["attendeeName"] = name;
  out["attendeeEmail"] = email;
  Json notes = nullptr;
  // The answer to the booking form's notes question comes first and the description second. An
  // empty answer is still a text, so it keeps the description from being used.
  if (const Json* responses = member(element, "responses"); responses && responses->is_object())
    if (const Json* n = member(*responses, "notes"); n && n->is_object()) notes = text_or(*n, "value", nullptr);
  if (notes.is_null()) notes = text_or(element, "description", nullptr);
  out["attendeeNotes"] = notes;
  return out;
}

// Accepts both kinds of search result. A database has its title at the top level, while a page
// keeps it in one of its properties. Without an id and an edit time, both texts, the element is
// dropped.
std::optional<Json> parse_notion_page(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const Json* id = member(element, "id");
  const Json* edited = member(element, "last_edited_time");
  if (!id || !id->is_string() || !edited || !edited->is_string()) return std::nullopt;
  // Reads just the first piece of a rich text list; an empty piece counts as no title, so that
  // "Untitled" can take over.
  auto first_plain_text = [](const Json* list) -> std::optional<std::string> {
    if (!list || !list->is_array() || list->empty() || !list->front().is_object()) return std::nullopt;
    const Json* text = member(list->front(), "plain_text");
    if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) return std::nullopt;
    return text->get<std::string>();
  };
  std::optional<std::string> title;
  if (const Json* object = member(element, "object"); object && *object == "database") {
    title = first_plain_text(member(element, "title"));
  } else if (const Json* props = member(element, "properties"); props && props->is_object()) {
    // The title property can have any name, so it is found by its type: {"Task": {"type": "title",
    // "title": [{"plain_text": "Plan"}]}} gives "Plan". If it holds no usable text, the search
    // goes on.
    for (const auto& [name, prop] : props->items()) {
      const Json* type = member(prop, "type");
      if (!type || *type != "title") continue;
      if ((title = first_plain_text(member(prop, "title")))) break;
    }
  }
  Json emoji = nullptr;
  // Icons of another type, such as an image, leave the emoji null.
  if (const Json* icon = member(element, "icon"); icon && icon->is_object())
    if (const Json* type = member(*icon, "type"); type && *type == "emoji") emoji = text_or(*icon, "emoji", nullptr);
  Json out = Json::object();
  out["id"] = *id;
  out["title"] = title.value_or("Untitled");
  out["emoji"] = emoji;
  out["lastEditedAt"] = *edited;
  out["url"] = text_or(element, "url", integration_endpoints().notion_home);
  return out;
}

std::optional<Json> parse_resend_email(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const Json* id = member(element, "id");
  if (!id || !id->is_string()) return std::nullopt;
  Json to = Json::array();
  if (const Json* t = member(element, "to")) {
    // A single recipient is wrapped, so the card always holds a list; a list is taken over as it
    // is, and anything else leaves it empty.
    if (t->is_string()) to.push_back(*t);
    else if (t->is_array()) to = *t;
  }
  Json out = Json::object();
  out["id"] = *id;
  out["to"] = std::move(to);
  out["subject"] = text_or(element, "subject", "");
  out["createdAt"] = text_or(element, "created_at", "");
  out["lastEvent"] = text_or(element, "last_event", "");
  return out;
}

void fetch_calcom() {
  run_service_fetch({
      .id = "integration_calcom",
      .secret = "calcom-api-key",
      .request = [](const std::string& key) {
        return HttpRequest{.url = integration_endpoints().calcom + "/v2/bookings?status=upcoming",
                           .headers = {{"Authorization", "Bearer " + key}, {"cal-api-version", "2024-08-13"}}};
      },
      .access_text = "Key lacks access",
      .card = [](const Json& body) {
        Json bookings = Json::array();
        for (const Json& element : list_member(body, "data"))
          if (auto b = parse_calcom_booking(element)) bookings.push_back(std::move(*b));
        // The JSON library reads a braced list of pairs that start with a text as an object, so
        // this is {"bookings": [...]} and not a nested array.
        return Json{{"bookings", std::move(bookings)}};
      },
  });
}

void fetch_notion() {
  run_service_fetch({
      .id = "integration_notion",
      .secret = "notion-api-key",
      .request = [](const std::string& key) {
        Json body = Json::object();
        body["sort"] = Json::object();
        // Newest edits first, so the three results asked for are the pages changed last.
        body["sort"]["direction"] = "descending";
        body["sort"]["timestamp"] = "last_edited_time";
        body["page_size"] = 3;
        return HttpRequest{.method = "POST",
                           .url = integration_endpoints().notion + "/v1/search",
                           .headers = {{"Authorization", "Bearer " + key},
                                       {"Notion-Version", "2022-06-28"},
                                       {"Content-Type", "application/json"}},
                           .body = body.dump()};
      },
      .access_text = "Integration lacks access",
      .card = [](const Json& body) {
        Json pages = Json::array();
        for (const Json& element : list_member(body, "results"))
          if (auto p = parse_notion_page(element)) pages.push_back(std::move(*p));
        return Json{{"pages", std::move(pages)}};
      },
  });
}

void fetch_resend() {
  run_service_fetch({
      .id = "integration_resend",
      .secret = "resend-api-key",
      .request = [](const std::string& key) {
        return HttpRequest{.url = integration_endpoints().resend + "/emails?limit=100",
                           .headers = {{"Authorization", "Bearer " + key}, {"Accept", "application/json"}}};
      },
      .access_text = "Key lacks access",
      .card = [](const Json& body) {
        Json emails = Json::array();
        const Json& list = list_member(body, "data");
        // The limit counts entries looked at, not entries kept: with one malformed entry among the
        // first five, the card shows four and the sixth is not pulled up.
        for (size_t i = 0; i < list.size() && i < 5; ++i)
          if (auto e = parse_resend_email(list[i])) emails.push_back(std::move(*e));
        Json total = nullptr;
        const Json* t = member(body, "total");
        // Tried only if total is absent. When the value found is no integer, the card's total
        // stays null.
        if (!t) t = member(body, "count");
        // Only an unsigned value can exceed the signed 64-bit range, so only that kind is compared
        // before the conversion.
        if (t && (t->is_number_integer() &&
                  (t->is_number_unsigned() ? t->get<uint64_t>() <= uint64_t(INT64_MAX) : true)))
          total = t->get<int64_t>();
        Json card = Json::object();
        card["emails"] = std::move(emails);
        card["total"] = std::move(total);
        return card;
      },
  });
}
