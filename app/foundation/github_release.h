#pragma once
// What a GitHub release download may use: the hosts it may talk to and one asset of a release
// description. Shared by the updater and the WhatsApp gateway installer.
#include <cstdint>
#include <optional>
#include <string>

#include "app/foundation/json.h"

// The GitHub web host, its API host, or a subdomain of its user-content download host (any case).
bool is_github_download_host(std::string host);
// "https://" with such a host (any port) and no user part.
bool is_github_url(const std::string& url);
// The same with another host rule (a test's local server, say).
using HostRule = bool (*)(std::string host);
bool is_https_url_on(const std::string& url, HostRule host_allowed);

// One element of a release's "assets".
struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
  std::optional<std::string> digest;
  uint64_t size = 0;  // 0 when absent or not a non-negative integer
};
// nullopt unless the value is an object with a text "name" and a text "browser_download_url".
std::optional<ReleaseAsset> parse_release_asset(const Json& value);
