/*
 * Prepares what a phone needs to pair: a certificate and a token kept in the secret store, a link
 * carrying them with the host and port, and a QR drawing of such a link. The load_or_create
 * functions reuse a stored value that passes its checks and otherwise make and store a new one.
 * Certificate and key are stored as hex text, while the fingerprint is computed again from the
 * certificate bytes. Storage is reached only through the LinkSecrets passed in.
 */
#include "app/phone_link/pairing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <qrencode.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/phone_link/tls_keys.h"

namespace {

constexpr std::string_view kCertEntry = "phone-link-cert";
constexpr std::string_view kKeyEntry = "phone-link-key";
constexpr std::string_view kTokenEntry = "phone-link-token";

// There are exactly 64 characters, so six random bits select one; is_valid_token checks against
// the same set.
constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hash is SHA-256 over the DER bytes: 32 bytes, written as 64 hex digits.
std::string fingerprint_of(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The stored pair, when both entries decode, the key loads and the certificate belongs to it.
std::optional<LinkCertificate> stored_pair(const LinkSecrets& secrets) {
  auto cert_hex = secrets.get(kCertEntry);
  auto key_hex = secrets.get(kKeyEntry);
  if (!cert_hex || !key_hex) return std::nullopt;
  auto cert = hex_decode(*cert_hex);
  auto key = hex_decode(*key_hex);
  if (!cert || !key) return std::nullopt;
  auto pkey = load_link_key(*key);
  if (!pkey) return std::nullopt;
  // A pair left half-written (a new key beside the previous certificate) would fail every later
  // start in the TLS step; such a pair is replaced instead.
  auto x509 = parse_certificate(*cert);
  if (!x509 || X509_check_private_key(x509->get(), pkey->get()) != 1) return std::nullopt;
  std::string fingerprint = fingerprint_of(*cert);
  return LinkCertificate{std::move(*cert), std::move(*key), std::move(fingerprint)};
}

}  // namespace

LinkSecrets link_secrets() {
  return {
      [](std::string_view name) { return SecretStore().get(name); },
      [](std::string_view name, std::string_view value) { return SecretStore().set(name, value); },
  };
}

std::optional<std::string> hex_decode(std::string_view text) {
  // Empty text is refused, so an empty stored entry counts as unusable and not as a zero-length
  // certificate or key.
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const char a = text[i], b = text[i + 1];
    if (static_cast<unsigned char>(a) > 0x7F || static_cast<unsigned char>(b) > 0x7F) return std::nullopt;
    const int low = hex_digit(b);
    if (low < 0) return std::nullopt;
    // "+" and one digit: the lenient form a base-16 number parser takes for a two-character pair.
    const int high = a == '+' ? 0 : hex_digit(a);
    if (high < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

std::expected<LinkCertificate, std::string> make_link_certificate() {
  auto key = generate_p256_key();
  if (!key) return std::unexpected(key.error());
  auto cert = self_signed_certificate(key->get());
  if (!cert) return std::unexpected(cert.error());
  auto key_der = pkcs8_der(key->get());
  if (!key_der) return std::unexpected(key_der.error());
  // The fingerprint has to be taken before the certificate bytes are moved into the result.
  std::string fingerprint = fingerprint_of(*cert);
  return LinkCertificate{std::move(*cert), std::move(*key_der), std::move(fingerprint)};
}

std::expected<LinkCertificate, std::string> load_or_create_certificate(const LinkSecrets& secrets) {
  if (auto stored = stored_pair(secrets)) return *stored;
  auto made = make_link_certificate();
  if (!made) return made;
  // The two writes are not one transaction. If the second fails, the new key may stand beside an
  // older certificate; stored_pair notices the mismatch on the next load and a fresh pair is made.
  if (auto r = secrets.set(kKeyEntry, hex_encode(made->key_der)); !r) return std::unexpected(r.error());
  if (auto r = secrets.set(kCertEntry, hex_encode(made->cert_der)); !r) return std::unexpected(r.error());
  return made;
}

bool is_valid_token(std::string_view token) {
  if (token.size() < 16 || token.size() > 128) return false;
  return token.find_first_not_of(kTokenAlphabet) == std::string_view::npos;
}

// Each successful call replaces the stored token, so this also serves to renew it;
// load_or_create_token is the way to keep a valid one.
std::expected<std::string, std::string> phone_link_token(const LinkSecrets& secrets) {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected(std::string("no secure random source"));
  std::string token;
  // Since 256 is a multiple of 64, dropping the top two bits leaves every character equally
  // likely. The byte 193 becomes 1, which selects "B". The 32 bytes give 32 characters, within the
  // length is_valid_token accepts.
  for (unsigned char b : bytes) token.push_back(kTokenAlphabet[b & 0x3F]);
  // OPENSSL_cleanse is used because a plain memset on a buffer that is not read again may be
  // optimized away.
  OPENSSL_cleanse(bytes, sizeof bytes);
  if (auto r = secrets.set(kTokenEntry, token); !r) return std::unexpected(r.error());
  return token;
}

std::expected<std::string, std::string> load_or_create_token(const LinkSecrets& secrets) {
  if (auto stored = secrets.get(kTokenEntry); stored && is_valid_token(*stored)) return *stored;
  return phone_link_token(secrets);
}

std::optional<boost::asio::ip::address> local_ip_address() {
  namespace ip = boost::asio::ip;
  try {
    boost::asio::io_context io;
    ip::udp::socket socket(io, ip::udp::endpoint(ip::address_v4::any(), 0));
    // Connecting a UDP socket sends nothing; it makes the system choose a route and with it the
    // local address to read back. The target is reserved for documentation and need not answer.
    // Without a route the call throws, which ends as nullopt.
    socket.connect(ip::udp::endpoint(ip::make_address("192.0.2.1"), 9));
    const ip::address address = socket.local_endpoint().address();
    socket.close();
    if (address.is_unspecified() || address.is_loopback()) return std::nullopt;
    return address;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string encode_link_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The test works on bytes, so each byte of a UTF-8 character is escaped: "é" becomes "%C3%A9"
    // and a space "%20". The separators "&", "=" and "%" are escaped too, so a name cannot add a
    // field to the link.
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == ':' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

std::string pairing_link(std::string_view host, uint16_t port, std::string_view fingerprint, std::string_view token,
                         std::string_view name) {
  std::string link = "bravik://pair?v=1&host=" + encode_link_value(host);
  link += "&port=" + std::to_string(port);
  // The fingerprint and token are inserted unescaped, so the caller must pass hex digits and a
  // token of the allowed alphabet.
  link += "&fp=" + std::string(fingerprint);
  link += "&token=" + std::string(token);
  link += "&name=" + encode_link_value(name);
  return link;
}

std::string qr_svg(std::string_view text) {
  const std::string data(text);
  // The library call below takes a C string and would silently stop at a NUL, encoding only part
  // of the text.
  if (data.find('\0') != std::string::npos) return "";
  // Segments are chosen by the library for the fewest bits (numeric, alphanumeric, bytes); kanji is
  // left out because the link is UTF-8, not Shift JIS.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                       &QRcode_free);
  if (!code) return "";
  const int n = code->width;
  // Each module gets a whole number of pixels, rounded up so that the side is at least 220. The 8
  // extra modules are the quiet border, 4 on each side. For n = 41 this gives (220 + 49 - 1) / 49
  // = 5 and a side of 245.
  const int u = std::max(1, (220 + (n + 8) - 1) / (n + 8));
  const int side = (n + 8) * u;
  const std::string s = std::to_string(side);
  std::string svg = "<?xml version=\"1.0\" standalone=\"yes\"?>";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + s + "\" height=\"" + s +
         "\" viewBox=\"0 0 " + s + " " + s + "\" shape-rendering=\"crispEdges\">";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + s + "\" height=\"" + s + "\" fill=\"#ffffff\"/>";
  svg += "<path fill=\"#000000\" d=\"";
  const std::string us = std::to_string(u);
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      // The lowest bit of a module byte tells dark from light; the other bits hold layout details
      // and must be masked off.
      if (!(code->data[row * n + col] & 1)) continue;
      const std::string x = std::to_string((col + 4) * u), y = std::to_string((row + 4) * u);
      // Each dark module is a closed square in one shared path. With u = 5 the top left module
      // becomes "M20 20h5v5H20V20": right, down, back left, back up.
      svg += "M" + x + " " + y + "h" + us + "v" + us + "H" + x + "V" + y;
    }
  }
  svg += "\"/></svg>";
  return svg;
}
