/*
 * Wraps a libcurl URL handle so that each part can be read or replaced without handling URL text
 * by hand. parse is the one way to build a Url from text; getters copy a part out, setters change
 * the handle in place, and text() assembles the result. Each Url owns its own handle, so changing
 * a copy leaves the source as it was. Setters ignore libcurl's result code, so a refused value
 * goes unreported.
 */
#include "app/voice/url.h"

#include <curl/curl.h>

// Sole owner of the libcurl handle. Defined here so that the header does not need curl.h.
struct Url::Handle {
  CURLU* u = nullptr;
  ~Handle() {
    if (u) curl_url_cleanup(u);
  }
};

namespace {

// libcurl allocates the text, so it is copied and then released with curl_free. A part the URL
// lacks is reported as an error code and becomes nullopt.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

}  // namespace

Url::Url(std::unique_ptr<Handle> handle) : h_(std::move(handle)) {}
Url::Url(const Url& other) : h_(std::make_unique<Handle>()) { h_->u = curl_url_dup(other.h_->u); }
Url& Url::operator=(const Url& other) {
  if (this != &other) {
    // The duplicate is complete before h_ is replaced, so a failed allocation of the new Handle
    // leaves this Url unchanged.
    auto copy = std::make_unique<Handle>();
    copy->u = curl_url_dup(other.h_->u);
    h_ = std::move(copy);
  }
  return *this;
}
// A moved-from Url holds a null h_: it may be assigned to or destroyed, but not read, changed or
// copied.
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

std::expected<Url, std::string> Url::parse(std::string_view text) {
  // libcurl reads a C string and would silently ignore everything after the NUL.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("bad URL: contains a NUL byte");
  auto h = std::make_unique<Handle>();
  h->u = curl_url();
  if (!h->u) return std::unexpected("out of memory");
  const std::string owned(text);
  // The flag admits schemes libcurl cannot transfer. No default scheme is requested, so
  // "example.com/x" is refused.
  const CURLUcode rc = curl_url_set(h->u, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  return Url(std::move(h));
}

std::string Url::scheme() const { return part(h_->u, CURLUPART_SCHEME).value_or(""); }
std::optional<std::string> Url::user() const { return part(h_->u, CURLUPART_USER); }
std::optional<std::string> Url::password() const { return part(h_->u, CURLUPART_PASSWORD); }
std::optional<std::string> Url::host() const {
  auto h = part(h_->u, CURLUPART_HOST);
  if (h && h->empty()) return std::nullopt;
  return h;
}
std::optional<int> Url::port() const {
  auto p = part(h_->u, CURLUPART_PORT);
  if (!p) return std::nullopt;
  try {
    return std::stoi(*p);
  } catch (...) {
    return std::nullopt;
  }
}
std::string Url::path() const {
  auto p = part(h_->u, CURLUPART_PATH);
  return p && !p->empty() ? *p : "/";
}
std::optional<std::string> Url::query() const { return part(h_->u, CURLUPART_QUERY); }
std::optional<std::string> Url::fragment() const { return part(h_->u, CURLUPART_FRAGMENT); }

void Url::set_path(std::string_view path) {
  // The view need not end in a NUL, so the setters make an owned copy for libcurl.
  const std::string owned(path.empty() ? "/" : path);
  curl_url_set(h_->u, CURLUPART_PATH, owned.c_str(), 0);
}
// A null value removes the part from the handle.
void Url::clear_query() { curl_url_set(h_->u, CURLUPART_QUERY, nullptr, 0); }
void Url::set_host(std::string_view host) {
  const std::string owned(host);
  curl_url_set(h_->u, CURLUPART_HOST, owned.c_str(), 0);
}
void Url::set_query(std::string_view query) {
  const std::string owned(query);
  curl_url_set(h_->u, CURLUPART_QUERY, owned.c_str(), 0);
}
void Url::clear_fragment() { curl_url_set(h_->u, CURLUPART_FRAGMENT, nullptr, 0); }

std::string Url::text() const { return part(h_->u, CURLUPART_URL).value_or(""); }

std::expected<Url, std::string> join_url_path(const Url& base, std::string_view path) {
  std::string head = base.path();
  while (!head.empty() && head.back() == '/') head.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  Url out = base;
  out.set_path(head + "/" + std::string(path));
  return out;
}
