/*
 * Decides whether a URL may be used for a release download and reads one asset from the release's
 * JSON. The URL check cuts out the host and leaves the verdict to a rule passed as a function, so
 * other rules can reuse the parsing.
 */
#include "app/foundation/github_release.h"

#include <algorithm>
#include <cctype>
#include <string_view>

bool is_github_download_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::string_view content = ".githubusercontent.com";
  // The leading dot and the size test demand a real subdomain: "a.githubusercontent.com" passes,
  // "agithubusercontent.com" doesn't.
  return host == "github.com" || host == "api.github.com" ||
         (host.size() > content.size() && host.ends_with(content));
}

bool is_github_url(const std::string& url) { return is_https_url_on(url, &is_github_download_host); }

bool is_https_url_on(const std::string& url, HostRule host_allowed) {
  // "https://" + host [+ ":" port] + ("/" ...); no user part.
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = std::string_view(url).substr(scheme.size());
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  return host_allowed(std::string(authority.substr(0, authority.find(':'))));
}

std::optional<ReleaseAsset> parse_release_asset(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto name = v.find("name");
  auto url = v.find("browser_download_url");
  if (name == v.end() || !name->is_string() || url == v.end() || !url->is_string()) return std::nullopt;
  ReleaseAsset a{name->get<std::string>(), url->get<std::string>(), std::nullopt, 0};
  // A bad size leaves 0 rather than rejecting the asset.
  if (auto s = v.find("size"); s != v.end() && s->is_number_integer() && s->get<int64_t>() >= 0)
    a.size = s->get<uint64_t>();
  if (auto d = v.find("digest"); d != v.end() && d->is_string()) a.digest = d->get<std::string>();
  return a;
}
