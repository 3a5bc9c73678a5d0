#pragma once
// The service fetchers: each runs one fetch to its end (blocking) and reports only through
// emit_integration. A missing key ends a fetch without an update; the parsers return the card
// entry of one answer element, or nullopt when the element is unusable.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/foundation/json.h"

void fetch_calcom();
void fetch_notion();
void fetch_resend();
void fetch_n8n();
void fetch_vercel();
void fetch_stripe();
// The code hosts. fetch_github stores its totals in the GitHub cache and publishes the GitHub card;
// fetch_gitlab and fetch_gitea check the pause flag and their active entry themselves and emit one
// whole card each.
void fetch_github();
void fetch_gitlab();
void fetch_gitea();

// The stored GitLab address, else the public GitLab's.
std::string gitlab_url_or_default(const std::optional<std::string>& entry);
// The Gitea API base ("<gitea-url without trailing "/">/api/v1"), nullopt when gitea-url is absent
// or no absolute http(s) address with a host.
std::optional<std::string> gitea_api_base();

std::optional<Json> parse_calcom_booking(const Json& element);
std::optional<Json> parse_notion_page(const Json& element);
std::optional<Json> parse_resend_email(const Json& element);
std::optional<Json> parse_vercel_deployment(const Json& element, std::span<const std::string_view> accepted_states);
std::optional<Json> parse_stripe_charge(const Json& element);

// Up to four "name: value" lines of an n8n item's json object; nullopt for no object.
std::optional<std::string> n8n_json_summary(const Json* object);
