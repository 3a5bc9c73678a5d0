#pragma once
// HMAC-SHA256 of data under key, in lower-case hex: how a webhook sender signs its body. Worked out
// here with OpenSSL directly, apart from the code under test.
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "app/foundation/util.h"

namespace test {

inline std::string hmac_hex(const std::string& key, const std::string& data) {
  unsigned char out[32];
  size_t length = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &length);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), length));
}

}  // namespace test
