/*
 * Parses, compares, resolves and encodes URLs, with libcurl's URL API doing the parsing. parse_url
 * also normalises case, default port, dot segments and IPv6 spelling, so the comparisons can test
 * fields for plain equality; they rely on being given values it produced. resolve_url returns
 * libcurl's own text without that normalisation, so its result needs parse_url before it is
 * compared. The encoders work byte by byte and share only the escaping helpers.
 */
#include "app/foundation/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "app/foundation/util.h"

namespace {

struct CurlUrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};

// libcurl allocates the text, and owned frees it once the copy is made, also if copying throws. An
// absent part and a failed read both give nullopt.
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

std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  // Skips the leading "/" so that it does not count as an empty first segment. "/a/./b/%2e%2e/c"
  // becomes "/a/c", and "/a/b/.." becomes "/a/".
  size_t pos = path.empty() || path.front() != '/' ? 0 : 1;
  bool trailing_slash = false;
  // pos may equal the size: a path that ends in "/" has one more, empty segment, and keeping it
  // puts the final slash back.
  while (pos <= path.size()) {
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view seg = path.substr(pos, end - pos);
    const int kind = dot_kind(seg);
    const bool last = end == path.size();
    if (kind == 2) {
      // A ".." at the root has nothing to remove and is dropped: "/../x" gives "/x".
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

// An IPv6 host ("[…]") written as a browser writes it: lower-case hexadecimal pieces without
// leading zeros, the first longest run of two or more zero pieces shortened to "::".
std::string browser_ipv6(const std::string& host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return host;
  const std::string inner = host.substr(1, host.size() - 2);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, inner.c_str(), bytes) != 1) return host;
  unsigned pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // Starting at length 1 leaves a single zero piece unshortened, and the strict comparison below
  // keeps the first of two equal runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written one ":", so one more completes "::"; at the
      // start both are needed. 2001:db8:0:0:1:0:0:1 comes out as 2001:db8::1:0:0:1.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i < 7) out += ':';
  }
  return out + "]";
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // c_str() would end at an embedded NUL, and the parse would then cover just the beginning of the
  // text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, CurlUrlFree> h(curl_url());
  if (!h) return std::nullopt;
  const std::string owned(text);
  // The flag lets schemes through that libcurl cannot transfer itself; callers that accept certain
  // schemes must check the scheme.
  if (curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  ParsedUrl url;
  auto scheme = url_part(h.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  url.scheme = ascii_lower(*scheme);
  if (auto host = url_part(h.get(), CURLUPART_HOST); host && !host->empty()) url.host = browser_ipv6(ascii_lower(*host));
  if (auto port = url_part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    try {
      url.port = std::stoi(*port);
    } catch (...) {
      return std::nullopt;
    }
  }
  url.path = remove_dot_segments(url_part(h.get(), CURLUPART_PATH).value_or("/"));
  if (auto user = url_part(h.get(), CURLUPART_USER); user && !user->empty()) url.user = std::move(user);
  if (auto password = url_part(h.get(), CURLUPART_PASSWORD); password && !password->empty())
    url.password = std::move(password);
  url.query = url_part(h.get(), CURLUPART_QUERY);
  return url;
}

bool url_within_base(const ParsedUrl& base, const ParsedUrl& candidate) {
  if (base.scheme != "http" && base.scheme != "https") return false;
  if (candidate.scheme != base.scheme) return false;
  if (base.host != candidate.host) return false;
  if (base.port != candidate.port) return false;
  // A base path of "/" shrinks to nothing and admits every path on the same origin.
  std::string_view p = base.path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return true;
  if (candidate.path == p) return true;
  // The character after the prefix must be "/": for base "/app", "/app/x" is inside but "/apple"
  // is not.
  return candidate.path.size() > p.size() && candidate.path.starts_with(p) && candidate.path[p.size()] == '/';
}

bool url_within_base(std::string_view base, std::string_view candidate) {
  const auto b = parse_url(base);
  const auto c = parse_url(candidate);
  return b && c && url_within_base(*b, *c);
}


bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  if (base.find('\0') != std::string_view::npos || reference.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::unique_ptr<CURLU, CurlUrlFree> h(curl_url());
  if (!h) return std::nullopt;
  const std::string owned_base(base);
  const std::string owned_ref(reference);
  if (curl_url_set(h.get(), CURLUPART_URL, owned_base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_URL, owned_ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return url_part(h.get(), CURLUPART_URL);
}

namespace {

// Takes an unsigned char so that the shift gives an index from 0 to 15 for bytes above 0x7F too.
void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string form_encode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += ch;
    else if (c == ' ') out += '+';
    else append_escaped(out, c);
  }
  return out;
}

// "%" is escaped as well, so the input must be raw text: "%20" would come out as "%2520".
std::string percent_encode_path(std::string_view text, bool keep_slash) {
  constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || kKept.find(ch) != std::string_view::npos || (keep_slash && c == '/')) out += ch;
    else append_escaped(out, c);
  }
  return out;
}
