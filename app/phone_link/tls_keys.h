#pragma once
// OpenSSL handles of the link certificate, each in one owning type, and the few operations on
// them: make a P-256 key, write it as PKCS#8, load a stored PKCS#8 key, sign the certificate.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// The text of the newest OpenSSL error on this thread (the queue is emptied), or `fallback`.
std::string openssl_error(std::string_view fallback);

// A new ECDSA key on P-256 from the system's random source.
std::expected<Pkey, std::string> generate_p256_key();
// The key as a PKCS#8 document (for P-256: 138 bytes, the EC key with its public key).
std::expected<std::string, std::string> pkcs8_der(EVP_PKEY* key);
// A stored key: PKCS#8 DER whose outer shape is SEQUENCE { INTEGER (one byte), SEQUENCE, … }, tried
// as Ed25519, P-256, P-384 and RSA in that order; none for anything else (a bare SEC1 key, say).
std::optional<Pkey> load_link_key(std::string_view der);
// The certificate signed by `key` (ECDSA with SHA-256 for P-256): X.509 v3, CN "Bravik phone link" as subject and issuer, valid
// 2024-01-01 00:00:00 to 2124-01-01 00:00:00 UTC, not a CA, no alternative names; DER bytes.
std::expected<std::string, std::string> self_signed_certificate(EVP_PKEY* key);
std::optional<Certificate> parse_certificate(std::string_view der);
