/*
 * Makes, stores and reloads the key of the phone link, and builds and parses the certificate
 * signed with it. A new key goes through pkcs8_der to become bytes, and load_link_key turns such
 * bytes back into a key after checking their outer shape and their kind. self_signed_certificate
 * borrows the key and returns DER that parse_certificate can read. Failures come back as a text
 * from openssl_error or as an empty optional, with OpenSSL's error queue emptied on those paths.
 */
#include "app/phone_link/tls_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace {

struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// SEQUENCE { INTEGER of one byte, SEQUENCE … }: the outer shape of a PKCS#8 document.
bool has_pkcs8_shape(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const std::size_t n = der.size();
  if (n < 2 || p[0] != 0x30) return false;
  std::size_t i = 1;
  // Skip the outer length (short or long form).
  if (p[i] & 0x80) {
    const std::size_t count = p[i] & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow. The last test keeps the skip
    // below inside the text.
    if (count == 0 || count > 4 || i + 1 + count > n) return false;
    i += 1 + count;
  } else {
    i += 1;
  }
  // For 30 81 87 02 01 00 30 the long form has one length byte, so i = 3 and the second SEQUENCE
  // tag is at 6. A bare SEC1 key has an OCTET STRING tag (04) there and is refused. The integer's
  // value is not looked at.
  return i + 3 < n && p[i] == 0x02 && p[i + 1] == 0x01 && p[i + 3] == 0x30;
}

// The curve name of an EC key, "" for other keys.
std::string curve_of(EVP_PKEY* key) {
  char name[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return "";
  return std::string(name, len);
}

}  // namespace

std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  // The code has to be read before this call, which also drops older errors so that they cannot
  // show up in a later message.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::expected<Pkey, std::string> generate_p256_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("no secure random source"));
  return key;
}

std::expected<std::string, std::string> pkcs8_der(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key));
  if (!info) return std::unexpected(openssl_error("the key cannot be written"));
  // A null pointer makes OpenSSL allocate the buffer, which this function then owns.
  unsigned char* out = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (len <= 0) return std::unexpected(openssl_error("the key cannot be written"));
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  // The buffer holds the private key, so it is wiped before it is freed; the returned string is
  // the caller's copy.
  OPENSSL_clear_free(out, static_cast<std::size_t>(len));
  return der;
}

std::optional<Pkey> load_link_key(std::string_view der) {
  if (!has_pkcs8_shape(der)) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) {
    ERR_clear_error();
    return std::nullopt;
  }
  Pkey key(EVP_PKCS82PKEY(info.get()));
  // Cleared on success too, so that nothing left over from loading is reported by a later
  // openssl_error.
  ERR_clear_error();
  if (!key) return std::nullopt;
  // The kinds a stored key may be, in the order they are tried.
  if (EVP_PKEY_is_a(key.get(), "ED25519")) return key;
  if (EVP_PKEY_is_a(key.get(), "EC")) {
    const std::string curve = curve_of(key.get());
    // Each curve is accepted under both of its names; an EC key on another curve is refused.
    if (curve == "prime256v1" || curve == "P-256" || curve == "secp384r1" || curve == "P-384") return key;
    return std::nullopt;
  }
  if (EVP_PKEY_is_a(key.get(), "RSA")) return key;
  return std::nullopt;
}

std::expected<std::string, std::string> self_signed_certificate(EVP_PKEY* key) {
  Certificate cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("out of memory"));
  X509_set_version(cert.get(), X509_VERSION_3);

  // A random positive serial of 8 bytes, as certificate generators do.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
  // 63 bits leave the top bit of the eighth byte clear; with it set, DER would need a ninth byte
  // to keep the number positive.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return std::unexpected(openssl_error("no secure random source"));

  // The X.509 setter picks the encoding the standard asks for: UTCTime for 2024, GeneralizedTime
  // for 2124, since UTCTime ends with 2049.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20240101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "21240101000000Z") != 1)
    return std::unexpected(openssl_error("the certificate dates cannot be set"));

  // The name belongs to the certificate and is not freed here; filling it in place sets the
  // subject.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bravik phone link"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key) != 1) return std::unexpected(openssl_error("the certificate cannot be made"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:FALSE")) {
    // The certificate takes a copy, so the extension is still freed here.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Ed25519 signs the message itself; the other kinds sign its SHA-256.
  const EVP_MD* digest = EVP_PKEY_is_a(key, "ED25519") ? nullptr : EVP_sha256();
  // Signing comes after every field is set, because the signature covers them all. The call
  // returns the signature's size, so 0 means failure.
  if (X509_sign(cert.get(), key, digest) <= 0) return std::unexpected(openssl_error("the certificate cannot be signed"));

  unsigned char* out = nullptr;
  const int len = i2d_X509(cert.get(), &out);
  if (len <= 0) return std::unexpected(openssl_error("the certificate cannot be written"));
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

std::optional<Certificate> parse_certificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it read, so a certificate followed by extra bytes is refused.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return cert;
}
