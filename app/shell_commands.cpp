/*
 * Holds what the shell's commands share (the ports, the pause flag, the page to open at start) and
 * decides which addresses go to the browser and which lie under a base address. URLs are first
 * brought to one form: lower-case scheme and host, the scheme's default port filled in, a path
 * without dot segments. The comparison then works on those parts instead of the raw text.
 */
#include "app/shell_commands.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "app/foundation/util.h"

// One instance for the program, handed out by reference so that a port filled in once is seen by
// every caller.
ShellPorts& shell_ports() {
  static ShellPorts ports;
  return ports;
}

namespace {
std::atomic<bool> g_app_paused{false};

std::mutex g_start_page_mutex;
std::optional<std::string> g_pending_start_page;

struct CurlUrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};

// None for a failure and for an absent part alike. libcurl allocates the text, so the owner
// returns it through curl_free even if the copy throws.
std::optional<std::string> url_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(h, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextFree> owned(raw);
  return std::string(raw);
}

// A segment that a browser reads as "." or "..", percent-encoded dots included.
int dot_kind(std::string_view seg) {
  std::string s = ascii_lower(seg);
  if (s == "." || s == "%2e") return 1;
  if (s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e") return 2;
  return 0;
}

// "/a/b/../c" gives "/a/c", and ".." at the root is dropped. A path that ends in a dot segment
// names a directory and keeps its slash: "/a/b/.." gives "/a/". Empty segments stay, so "/a/" is
// unchanged.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = path.empty() || path.front() != '/' ? 0 : 1;
  bool trailing_slash = false;
  while (pos <= path.size()) {
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view seg = path.substr(pos, end - pos);
    const int kind = dot_kind(seg);
    const bool last = end == path.size();
    if (kind == 2) {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else if (kind == 1) {
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    pos = end + 1;
  }
  std::string result;
  for (const auto seg : out) {
    result += '/';
    result += seg;
  }
  if (trailing_slash || result.empty()) result += '/';
  return result;
}

}  // namespace

bool app_paused() { return g_app_paused.load(); }
void set_app_paused(bool paused) { g_app_paused.store(paused); }

void set_pending_start_page(std::string page) {
  std::lock_guard lock(g_start_page_mutex);
  g_pending_start_page = std::move(page);
}

std::optional<std::string> peek_start_page() {
  {
    std::lock_guard lock(g_start_page_mutex);
    if (g_pending_start_page) return g_pending_start_page;
  }
  const auto& ports = shell_ports();
  if (ports.page_from_args) return ports.page_from_args();
  return std::nullopt;
}

std::optional<std::string> take_start_page() {
  std::optional<std::string> taken;
  {
    std::lock_guard lock(g_start_page_mutex);
    // Cleared even when the arguments supply the page returned below, so the pending page cannot
    // turn up at a later call.
    taken = std::exchange(g_pending_start_page, std::nullopt);
  }
  const auto& ports = shell_ports();
  if (ports.page_from_args)
    if (auto page = ports.page_from_args()) return page;
  return taken;
}

// The prefix test is case-sensitive, and any other scheme, such as file or mailto, is dropped
// silently.
void open_in_browser(std::string_view url) {
  const bool http = url.size() >= 7 && url.starts_with("http://");
  const bool https = url.size() >= 8 && url.starts_with("https://");
  if (!http && !https) return;
  if (const auto& open = shell_ports().shell_open_url) open(url);
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // The text reaches libcurl as a C string, which would end at an embedded zero byte and so parse
  // less than the caller passed.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, CurlUrlFree> h(curl_url());
  if (!h) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  ParsedUrl url;
  auto scheme = url_part(h.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  url.scheme = ascii_lower(*scheme);
  if (auto host = url_part(h.get(), CURLUPART_HOST); host && !host->empty()) url.host = ascii_lower(*host);
  if (auto port = url_part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    try {
      url.port = std::stoi(*port);
    } catch (...) {
      return std::nullopt;
    }
  }
  url.path = remove_dot_segments(url_part(h.get(), CURLUPART_PATH).value_or("/"));
  return url;
}

bool url_within_base(const ParsedUrl& base, const ParsedUrl& candidate) {
  if (base.scheme != "http" && base.scheme != "https") return false;
  if (candidate.scheme != base.scheme) return false;
  if (base.host != candidate.host) return false;
  if (base.port != candidate.port) return false;
  // Without its final slashes "/app/" becomes "/app", which accepts "/app" and "/app/x" but not
  // "/apple", because the next character must be a slash. A base of "/" becomes empty and accepts
  // every path.
  std::string_view p = base.path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return true;
  if (candidate.path == p) return true;
  return candidate.path.size() > p.size() && candidate.path.starts_with(p) && candidate.path[p.size()] == '/';
}

bool url_within_base(std::string_view base, std::string_view candidate) {
  const auto b = parse_url(base);
  const auto c = parse_url(candidate);
  return b && c && url_within_base(*b, *c);
}

