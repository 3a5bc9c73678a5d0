#pragma once
// SHA-256 through OpenSSL, fed in pieces or all at once; digests as 64 lower-case hex digits.
#include <cstddef>
#include <string>
#include <string_view>

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex();

 private:
  struct evp_md_ctx_st* ctx_;
};

std::string sha256_hex(std::string_view bytes);
