// The link certificate, the pairing token, the pairing link and its QR code, over the real secret
// store code with an in-memory credential store.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <regex>

#include "app/foundation/identity.h"
#include "app/foundation/secrets.h"
#include "app/foundation/util.h"
#include "app/phone_link/pairing.h"
#include "app/phone_link/tls_keys.h"
#include "platform/fake/secret_store.h"
#include "tests/support/program.h"
#include "tests/support/temp_env.h"

namespace {

using platform::fake::MemoryCredentialStore;

// Members are built before SetUp runs, so `secrets` is made while this test's store is not yet
// installed. The tests therefore depend on its functions finding the store when they are called.
// gtest builds a new fixture for each test, so neither stored values nor a fault set on the store
// carry over.
class Pairing : public ::testing::Test {
 protected:
  void SetUp() override { set_credential_store(store); }
  void TearDown() override { set_credential_store(nullptr); }

  std::optional<std::string> stored(std::string_view name) { return link_secret(name); }
  // The ASSERT leaves this helper but not the test that called it. An empty value is how the tests
  // below stand for an entry that is missing.
  void put(std::string_view name, std::string_view value) { ASSERT_TRUE(set_link_secret(name, value)); }

  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  LinkSecrets secrets = link_secrets();
};

// A failed parse is recorded as a non-fatal failure and gives an empty Certificate, so the caller
// has to check the result before it passes get() to OpenSSL.
Certificate parse(const std::string& der) {
  auto cert = parse_certificate(der);
  EXPECT_TRUE(cert.has_value());
  return cert ? std::move(*cert) : Certificate();
}

// ASN1_TIME_to_tm reads both ASN.1 time forms and gives GMT. That matters here because the
// two-digit years of UTCTime end at 2049, so the 2124 date needs GeneralizedTime.
std::string asn1_time_text(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  char out[32];
  strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

// Computes the fingerprint separately from the code under test: 32 digest bytes become 64
// hexadecimal digits.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<char*>(digest), n));
}

// A stored pair of another kind, made here as another program could have made it.
std::pair<std::string, std::string> foreign_pair(EVP_PKEY* key) {
  // The key is only borrowed; the caller's Pkey still owns and frees it.
  auto cert = self_signed_certificate(key);
  auto der = pkcs8_der(key);
  EXPECT_TRUE(cert && der);
  return {hex_encode(*cert), hex_encode(*der)};
}

TEST_F(Pairing, ANewCertificateIsAP256SelfSignedV3WithFixedDatesAndStoredKeyFirst) {
  std::vector<std::string> writes;
  // The fault hook serves as a recorder here: returning nullopt lets the operation go through, and
  // the names are collected in the order of the writes.
  store->set_fault([&](MemoryCredentialStore::Op op, std::string_view, std::string_view name) -> std::optional<platform::SecretError> {
    if (op == MemoryCredentialStore::Op::Write) writes.emplace_back(name);
    return std::nullopt;
  });
  auto made = load_or_create_certificate(secrets);
  ASSERT_TRUE(made) << made.error();
  // The order matters when the second write fails. A new key beside the old certificate is then
  // left behind, a mismatch that the next load detects and replaces with a new pair.
  EXPECT_EQ(writes, (std::vector<std::string>{"phone-link-key", "phone-link-cert"}));
  EXPECT_EQ(stored("phone-link-cert"), hex_encode(made->cert_der));
  EXPECT_EQ(stored("phone-link-key"), hex_encode(made->key_der));
  EXPECT_EQ(made->key_der.size(), 138u) << "PKCS#8 with the public key, not the 121-byte SEC1 form";
  EXPECT_EQ(made->fingerprint, sha256_hex(made->cert_der));
  EXPECT_TRUE(std::regex_match(made->fingerprint, std::regex("[0-9a-f]{64}")));

  Certificate cert = parse(made->cert_der);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Bravik phone link");
  // Equal names alone do not prove a self-signed certificate; the X509_verify call below completes
  // the proof by checking the signature with the certificate's own public key.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
  EXPECT_EQ(asn1_time_text(X509_get0_notBefore(cert.get())), "2024-01-01 00:00:00");
  EXPECT_EQ(asn1_time_text(X509_get0_notAfter(cert.get())), "2124-01-01 00:00:00");
  // The search starts after index -1, so it includes the first extension; the returned -1 means
  // that none was found.
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
  // Zero means not a CA. The version checked above matters here too, since OpenSSL returns 3 for a
  // self-signed version 1 certificate.
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  // X509_get_pubkey hands out a reference of its own, which Pkey releases.
  Pkey pub(X509_get_pubkey(cert.get()));
  EXPECT_EQ(X509_verify(cert.get(), pub.get()), 1);
  char group[32] = {};
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(pub.get(), "group", group, sizeof group, &len);
  EXPECT_STREQ(group, "prime256v1");

  // The next start reuses the stored pair unchanged.
  auto again = load_or_create_certificate(secrets);
  ASSERT_TRUE(again);
  // The bytes have to be identical, not merely equivalent: the fingerprint is a hash of the
  // certificate, and a phone paired earlier knows the computer by it.
  EXPECT_EQ(again->cert_der, made->cert_der);
  EXPECT_EQ(again->key_der, made->key_der);
}

TEST_F(Pairing, StoredPairsAreKeptOrReplacedByTheirForm) {
  Pkey p384_key(EVP_EC_gen("P-384"));
  auto p384 = foreign_pair(p384_key.get());
  Pkey ed_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  auto ed25519 = foreign_pair(ed_key.get());
  // A small key: a 2048-bit one does not fit the store's 2,560-byte limit as hexadecimal.
  Pkey rsa_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{512}));
  auto rsa = foreign_pair(rsa_key.get());
  auto own = make_link_certificate();
  ASSERT_TRUE(own);
  const std::string own_cert = hex_encode(own->cert_der), own_key = hex_encode(own->key_der);
  // The same P-256 key as a bare SEC1 document (not PKCS#8).
  auto own_pkey = load_link_key(own->key_der);
  ASSERT_TRUE(own_pkey);
  unsigned char* sec1 = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself. The bytes are copied into the
  // hexadecimal text before OPENSSL_free releases them.
  const int sec1_len = i2d_PrivateKey(own_pkey->get(), &sec1);
  const std::string sec1_hex = hex_encode(std::string_view(reinterpret_cast<char*>(sec1), sec1_len));
  OPENSSL_free(sec1);
  auto other = make_link_certificate();
  ASSERT_TRUE(other);
  auto upper = [](std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };

  struct Case {
    const char* what;
    std::optional<std::string> cert, key;
    bool kept;
  };
  // Each refused row spoils one thing. The 138-byte key is 276 digits: adding "0" makes 277, an
  // odd count, while "zz" replaces two digits and keeps 276, so just the alphabet is wrong. "3000"
  // is valid hexadecimal for two bytes, so it gets past decoding and must fail as a certificate.
  const Case cases[] = {
      {"P-256 made here", own_cert, own_key, true},
      {"P-384 PKCS#8", p384.first, p384.second, true},
      {"Ed25519 PKCS#8", ed25519.first, ed25519.second, true},
      {"RSA PKCS#8", rsa.first, rsa.second, true},
      {"upper-case hexadecimal", upper(own_cert), upper(own_key), true},
      {"SEC1 key", own_cert, sec1_hex, false},
      {"odd-length key text", own_cert, own_key + "0", false},
      {"key text that is not hexadecimal", own_cert, "zz" + own_key.substr(2), false},
      {"certificate missing", std::nullopt, own_key, false},
      {"key missing", own_cert, std::nullopt, false},
      // A key left beside the previous certificate (a half-written pair) makes a new pair.
      {"certificate of another key", hex_encode(other->cert_der), own_key, false},
      {"certificate that does not parse", "3000", own_key, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one store, so both entries are overwritten before each load; otherwise a pair
    // made for the previous row could be picked up.
    put("phone-link-cert", c.cert.value_or(""));
    put("phone-link-key", c.key.value_or(""));
    auto got = load_or_create_certificate(secrets);
    ASSERT_TRUE(got) << got.error();
    if (c.kept) {
      EXPECT_EQ(got->cert_der, *hex_decode(*c.cert));
      EXPECT_EQ(got->key_der, *hex_decode(*c.key));
      // Compares the stored text, not the decoded bytes: for the upper-case row this shows that a
      // kept key is not written back in lower case.
      EXPECT_EQ(stored("phone-link-key"), c.key);
      EXPECT_EQ(got->fingerprint, sha256_hex(*hex_decode(*c.cert)));
    } else {
      EXPECT_EQ(got->key_der.size(), 138u);
      // A replacement must also reach the store, or the next start would make yet another pair and
      // change the fingerprint.
      EXPECT_EQ(stored("phone-link-key"), hex_encode(got->key_der));
      EXPECT_EQ(stored("phone-link-cert"), hex_encode(got->cert_der));
    }
  }
}

TEST_F(Pairing, AStoreThatRefusesTheKeyOrTheCertificateFailsWithItsText) {
  for (const std::string refused : {"phone-link-key", "phone-link-cert"}) {
    SCOPED_TRACE(refused);
    // Setting the fault again in the second round replaces the first. Since the key is written
    // first, refusing the certificate tests a failure that comes after the new key has already
    // been stored.
    store->set_fault([&](MemoryCredentialStore::Op op, std::string_view, std::string_view name)
                         -> std::optional<platform::SecretError> {
      if (op == MemoryCredentialStore::Op::Write && name == refused)
        return platform::SecretError{platform::SecretError::Kind::Failure, "the keyring is locked"};
      return std::nullopt;
    });
    auto got = load_or_create_certificate(secrets);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the keyring is locked");
  }
}

TEST_F(Pairing, StoredTokensAreKeptOnlyWhenWellFormed) {
  struct Case {
    std::string stored;
    bool kept;
  };
  // The accepted length is 16 to 128 inclusive, in the base64url alphabet without padding. The
  // rows ending in "+", "=" and "é" are long enough, so it is their last character that gets them
  // refused.
  const Case cases[] = {
      {"abcdefghijklmnop", true},                  // 16
      {std::string(128, 'Z'), true},               // 128
      {"aA0-_aA0-_aA0-_aA0-_", true},
      {"abcdefghijklmno", false},                  // 15
      {std::string(129, 'a'), false},
      {"abcdefghijklmnop+", false},
      {"abcdefghijklmnop=", false},
      {"abcdefghijklmnopé", false},
      {"", false},                                 // missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    put("phone-link-token", c.stored);
    auto token = load_or_create_token(secrets);
    ASSERT_TRUE(token) << token.error();
    if (c.kept) {
      EXPECT_EQ(*token, c.stored);
    } else {
      EXPECT_EQ(token->size(), 32u);
      EXPECT_TRUE(std::regex_match(*token, std::regex("[A-Za-z0-9_-]{32}")));
      EXPECT_EQ(stored("phone-link-token"), *token);
    }
  }
  // The loop's last row left a well-formed token in the store, yet two calls give different
  // tokens: unlike load_or_create_token, phone_link_token makes a fresh one at every call.
  auto first = phone_link_token(secrets), second = phone_link_token(secrets);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);

  store->set_fault([](MemoryCredentialStore::Op op, std::string_view, std::string_view) -> std::optional<platform::SecretError> {
    if (op == MemoryCredentialStore::Op::Write) return platform::SecretError{platform::SecretError::Kind::Failure, "refused"};
    return std::nullopt;
  });
  // A token that could not be stored is not handed out; the caller gets the store's own error text
  // instead.
  auto refused = phone_link_token(secrets);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused");
}

TEST(PairingText, HexDecoding) {
  // The first expected value needs its explicit length, because its zero byte would end a C
  // string. Empty text gives nullopt rather than an empty result. A plus sign is accepted as the
  // first character of a pair, so "+f" gives 0x0f, but not as the second, and a minus sign is
  // refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"00ff7F", std::string("\x00\xff\x7f", 3)},
      {"AbCd", std::string("\xab\xcd")},
      {"+f", std::string("\x0f")},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"f+", std::nullopt},
      {"-f", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(hex_decode(text), bytes) << text;
}

TEST(PairingText, TheLinkEncodesHostAndNameButNotFingerprintOrToken) {
  const std::string fp(64, 'a');
  // Encoding works on UTF-8 bytes, so the two bytes of "ü" become %C3%BC, and a space becomes %20
  // rather than a plus sign.
  EXPECT_EQ(pairing_link("192.168.1.20", 47821, fp, "tok_en-123456789", "B\xC3\xBCro PC"),
            "bravik://pair?v=1&host=192.168.1.20&port=47821&fp=" + fp + "&token=tok_en-123456789&name=B%C3%BCro%20PC");
  // The colon stays as it is, which keeps an IPv6 host readable, while characters that would split
  // the query, such as "&", "=" and "#", are escaped.
  const std::pair<std::string, std::string> values[] = {
      {"fe80::1", "fe80::1"},
      {"a-b.c_d~e", "a-b.c_d~e"},
      {"a/b?c&d=e#f+g", "a%2Fb%3Fc%26d%3De%23f%2Bg"},
      {"%", "%25"},
      {"\x7f", "%7F"},
  };
  for (const auto& [in, out] : values) EXPECT_EQ(encode_link_value(in), out) << in;
}

// The number of modules a side, from the SVG's size and its module size.
TEST(PairingQr, TheSvgHasWholeModulesAQuietZoneAndAtLeast220Pixels) {
  for (std::size_t length : {1u, 20u, 90u, 300u, 1200u}) {
    SCOPED_TRACE(length);
    const std::string svg = qr_svg(std::string(length, 'x'));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
    const int side = std::stoi(m[1]);
    EXPECT_EQ(m[2], m[1]);
    EXPECT_EQ(m[3], m[1]);
    EXPECT_GE(side, 220);
    std::smatch first;
    // The first subpath draws a single dark module, so its horizontal step is the module size in
    // pixels.
    ASSERT_TRUE(std::regex_search(svg, first, std::regex(R"re(d="M(\d+) (\d+)h(\d+)v)re")));
    const int u = std::stoi(first[3]);
    // The top-left finder pattern's corner module is dark: the path starts at the quiet zone.
    EXPECT_EQ(std::stoi(first[1]), 4 * u);
    EXPECT_EQ(std::stoi(first[2]), 4 * u);
    ASSERT_EQ(side % u, 0);
    // The side includes a quiet zone of four modules at both edges, hence the 8 taken off.
    const int n = side / u - 8;
    EXPECT_EQ((n - 17) % 4, 0) << "a QR symbol is 17 + 4 * version modules wide";
    // The module size is 220 divided by the full width in modules, rounded up. For n = 37 the
    // width is 45, and (220 + 44) / 45 gives 5, so the side is 225 pixels and the path starts at 4
    // * 5 = 20.
    EXPECT_EQ(u, std::max(1, (220 + n + 8 - 1) / (n + 8)));
  }
  // Versions 5 to 7 (37 to 45 modules) give u = 5.
  EXPECT_NE(qr_svg(std::string(80, 'x')).find("d=\"M20 20h5v5H20V20"), std::string::npos);
  EXPECT_TRUE(qr_svg(std::string(100, 'x')).starts_with("<?xml version=\"1.0\" standalone=\"yes\"?><svg "));
  // More than version 40 holds at level M.
  EXPECT_EQ(qr_svg(std::string(2400, 'x')), "");
}

TEST(PairingQr, TheCodeReadsBackAsTheLink) {
  const std::string link = pairing_link("192.168.1.20", 47821, std::string(64, 'f'), "AbCdEfGhIjKlMnOpQrStUvWxYz012345",
                                        "B\xC3\xBCro PC");
  test::TempEnv env;
  const auto svg = env.root() / "qr.svg", png = env.root() / "qr.png";
  test::write_file(svg, qr_svg(link));
  // Drawing and reading are left to outside programs, so both have to be installed. The quotes
  // keep the shell from splitting a path that contains spaces.
  ASSERT_EQ(std::system(("rsvg-convert -o '" + png.string() + "' '" + svg.string() + "'").c_str()), 0);
  // --raw leaves out the symbol type that zbarimg otherwise prints before the data. The line end
  // it adds is stripped below, which loses nothing because the link does not end in one.
  std::string decoded = test::capture("zbarimg --quiet --raw '" + png.string() + "'");
  while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  EXPECT_EQ(decoded, link);
}

}  // namespace
