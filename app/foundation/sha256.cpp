/*
 * Wraps one OpenSSL digest context: the constructor starts it, update feeds it, hex finalises it
 * and the destructor frees it.
 */
#include "app/foundation/sha256.h"

#include <openssl/evp.h>

#include "app/foundation/util.h"

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_, digest, &size);
  // OpenSSL sets size to 32 for SHA-256, so just that part of the larger buffer is encoded.
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}
