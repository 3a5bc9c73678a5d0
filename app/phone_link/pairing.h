#pragma once
// Pairing: the link certificate and its key, the pairing token, the local address and the
// pairing link with its QR code. A phone scans the link, pins the certificate's fingerprint and
// presents the token in its hello.
//
// The certificate, key and token live only in the credential store (entries "phone-link-cert",
// "phone-link-key" as lower-case hexadecimal DER, "phone-link-token"), reached through the
// SecretStore-shaped interface below.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The two operations of the secret store the phone link uses (SecretStore in the program; tests
// may pass their own).
struct LinkSecrets {
  std::function<std::optional<std::string>(std::string_view name)> get;
  std::function<std::expected<void, std::string>(std::string_view name, std::string_view value)> set;
};
// The program's: the link table of the credential store.
LinkSecrets link_secrets();

struct LinkCertificate {
  std::string cert_der;     // X.509 DER bytes
  std::string key_der;      // PKCS#8 DER bytes
  std::string fingerprint;  // SHA-256 of cert_der, 64 lower-case hexadecimal digits
};

// The stored pair when the key loads (PKCS#8 Ed25519, P-256, P-384 or RSA) and the certificate
// parses and belongs to it; otherwise a new P-256 pair (self-signed, CN "Bravik phone link",
// 2024-01-01 to 2124-01-01 UTC), stored key first. Errors: the generator's or the store's text.
std::expected<LinkCertificate, std::string> load_or_create_certificate(const LinkSecrets& secrets);

// Makes a new P-256 key and its certificate (nothing stored).
std::expected<LinkCertificate, std::string> make_link_certificate();

// The stored token when it is 16 to 128 characters of A-Z a-z 0-9 - _, else phone_link_token.
std::expected<std::string, std::string> load_or_create_token(const LinkSecrets& secrets);
// A new 32-character token from the system's random source, stored. Errors: "no secure random
// source" or the store's text.
std::expected<std::string, std::string> phone_link_token(const LinkSecrets& secrets);
bool is_valid_token(std::string_view token);

// Hexadecimal text to bytes: none for "", an odd length, a byte above 0x7F or a pair that is not
// two hex digits (either case) or "+" and one hex digit.
std::optional<std::string> hex_decode(std::string_view text);

// The address the computer reaches the outside from (no traffic sent); none when it is
// unspecified or loopback, or on any failure.
std::optional<boost::asio::ip::address> local_ip_address();

// Percent-encoding of UTF-8 bytes: A-Z a-z 0-9 - . : _ ~ stay, the rest become %XX (upper case).
std::string encode_link_value(std::string_view text);

// "bravik://pair?v=1&host=…&port=…&fp=…&token=…&name=…"
std::string pairing_link(std::string_view host, uint16_t port, std::string_view fingerprint, std::string_view token,
                         std::string_view name);

// The QR code (level M, smallest version) of the text's bytes as an SVG document of at least 220
// pixels a side; "" when the text does not fit a QR code.
std::string qr_svg(std::string_view text);
