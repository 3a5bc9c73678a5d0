#pragma once
// An absolute URL read and changed part by part (libcurl's URL parser), for the model providers'
// addresses: scheme, user name, password, host, port, path, query and fragment.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class Url {
 public:
  // Parses an absolute URL of any scheme; the error is the parser's description.
  static std::expected<Url, std::string> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  // Each part as written in the URL (host in lower case as the parser gives it; an IPv6 host keeps
  // its brackets); nullopt when the URL has none.
  std::string scheme() const;
  std::optional<std::string> user() const;
  std::optional<std::string> password() const;
  std::optional<std::string> host() const;
  std::optional<int> port() const;  // only a port the URL states
  std::string path() const;          // "/" at least
  std::optional<std::string> query() const;
  std::optional<std::string> fragment() const;

  void set_host(std::string_view host);
  void set_path(std::string_view path);
  void set_query(std::string_view query);
  void clear_query();
  void clear_fragment();

  // The whole URL as text.
  std::string text() const;

 private:
  struct Handle;
  explicit Url(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> h_;
};

// base followed by path with exactly one "/" between the two.
std::expected<Url, std::string> join_url_path(const Url& base, std::string_view path);
