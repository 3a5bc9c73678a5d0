/*
 * Cleans, cuts and measures UTF-8 text, and hashes five fields into one name. Counting and cutting
 * look at lead bytes alone, while trimming and control removal decode code points through
 * next_char. clean_text and project_label chain these steps in different orders, which changes
 * what counts towards the limit.
 */
#include "app/phone_link/text_limits.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/foundation/util.h"

namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// One character of `text` at byte `at`: its code point, and `at` moved past it. Invalid bytes read
// as U+FFFD one at a time (JSON texts never hold them).
UChar32 next_char(std::string_view text, std::size_t& at) {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(at);
  // U8_NEXT sets c negative for an invalid sequence and still moves i forward, so the loops built
  // on this end.
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  at = static_cast<std::size_t>(i);
  return c < 0 ? 0xFFFD : c;
}

bool is_control(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool is_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char byte : text) n += !is_continuation(byte);
  return n;
}

std::string cut_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (is_continuation(text[at])) continue;
    // The cut falls where character n + 1 starts, so no sequence is split: "aéb" with n = 2 keeps
    // 3 bytes.
    if (chars++ == n) return std::string(text.substr(0, at));
  }
  return std::string(text);
}

std::string trim_unicode(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    std::size_t next = first;
    if (!is_space(next_char(text, next))) break;
    first = next;
  }
  // White space between words survives because `last` jumps over it: " a b " gives first = 1 and
  // last = 4, hence "a b".
  std::size_t last = first;  // end of the last character that is not white space
  for (std::size_t at = first; at < text.size();) {
    if (!is_space(next_char(text, at))) last = at;
  }
  return std::string(text.substr(first, last - first));
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    // The original bytes are copied, not the decoded value, so an invalid byte passes through
    // unchanged.
    if (!is_control(next_char(text, at))) out.append(text.substr(start, at - start));
  }
  return out;
}

// The cut comes before the trim, so leading spaces use up the limit: "  abc" with n = 3 gives "a".
std::string clean_text(std::string_view text, std::size_t n) { return trim_unicode(cut_chars(strip_controls(text), n)); }

// The result is a view into the caller's text and must not outlive it; "a/b//" gives "b", and a
// text of slashes alone gives "".
std::string_view last_path_part(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  const auto slash = text.find_last_of("/\\");
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

std::optional<std::string> project_label(std::string_view text) {
  std::string name = cut_chars(trim_unicode(strip_controls(last_path_part(text))), 64);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::string record_fingerprint(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                               std::string_view e) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  bool first = true;
  for (std::string_view part : {a, b, c, d, e}) {
    // The separator keeps field borders in the hash, so "ab", "c" and "a", "bc" differ; an empty
    // field still gets its separator.
    if (!first) EVP_DigestUpdate(ctx, "\x1f", 1);
    first = false;
    EVP_DigestUpdate(ctx, part.data(), part.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}
