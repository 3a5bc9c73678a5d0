// Checks of the translation catalogues themselves. When one of these fails after you added a
// translate("...") text: add the text to app/foundation/i18n/en.json and its translation to each of
// the eleven other files there, keeping every {placeholder}.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/foundation/catalogues.h"
#include "app/foundation/translate.h"

namespace fs = std::filesystem;

namespace {

// Collects each brace group with its braces, so "{n} of {count}" gives "{count}" and "{n}". Being
// a set, it ignores order and repeats: a translation may move a placeholder or use it twice.
std::set<std::string> placeholders(std::string_view text) {
  std::set<std::string> out;
  // The pattern excludes braces inside a match, so "{a{b}}" yields just "{b}". It is static so
  // that it is compiled once.
  static const std::regex re(R"(\{[^{}]*\})");
  // The regex iterators point into the string they walk, so the view is copied into a local that
  // outlives the loop.
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) out.insert(it->str());
  return out;
}

// Sets iterate in sorted order, so equal sets give equal text, and a failed comparison prints
// readable names.
std::string join(const std::set<std::string>& set) {
  std::string out;
  for (const auto& s : set) out += s + " ";
  return out;
}

Json parsed(const EmbeddedCatalogue& c) {
  // The false turns exceptions off: a syntax error gives a discarded value instead. It is reported
  // and replaced by an empty object at the end, so the callers' value() calls find no strings
  // rather than throw.
  Json doc = Json::parse(c.text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << c.file_name << " is not valid JSON";
  // The order of the tests matters: [] on a non-const object would insert a missing "strings" key,
  // so contains() comes first.
  EXPECT_TRUE(doc.is_object() && doc.contains("strings") && doc["strings"].is_object())
      << c.file_name << " needs a \"strings\" object";
  return doc.is_discarded() ? Json::object() : doc;
}

// The English catalogue's keys.
std::set<std::string> english_keys() {
  std::set<std::string> keys;
  for (const auto& c : embedded_catalogues())
    if (c.code == "en") {
      // The object gets a name so that it outlives the loop, because items() only refers to the
      // object it is called on.
      const Json strings = parsed(c).value("strings", Json::object());
      for (const auto& [k, v] : strings.items()) keys.insert(k);
    }
  return keys;
}

TEST(Catalogues, OneFilePerLanguageWithTheEnglishKeysAndTheirPlaceholders) {
  const auto catalogues = embedded_catalogues();
  // Stops the test on a mismatch, since the loop pairs catalogues and languages by index and would
  // otherwise read past the shorter list.
  ASSERT_EQ(catalogues.size(), kUiLanguages.size());
  const std::set<std::string> english = english_keys();
  ASSERT_FALSE(english.empty());

  for (size_t i = 0; i < catalogues.size(); ++i) {
    const auto& c = catalogues[i];
    EXPECT_EQ(c.code, kUiLanguages[i]);
    const Json doc = parsed(c);
    EXPECT_EQ(doc.value("language", ""), c.code) << c.file_name;
    std::set<std::string> keys;
    const Json strings = doc.value("strings", Json::object());
    for (const auto& [key, value] : strings.items()) {
      keys.insert(key);
      // The key is the English text itself, so its placeholders are the ones a translation has to
      // carry.
      const auto expected = placeholders(key);
      std::vector<std::pair<std::string, std::string>> forms;  // (category, text)
      if (value.is_string()) {
        // An empty category marks a plain text, which gets no allowance for leaving out {count}
        // below.
        forms.emplace_back("", value.get<std::string>());
      } else if (value.is_object() && value.contains("other")) {
        for (const auto& [category, form] : value.items()) {
          EXPECT_TRUE(form.is_string()) << c.file_name << ": " << key << " [" << category << "]";
          // A form that is not text has just been reported; get<std::string>() would throw on it,
          // so it is left out.
          if (form.is_string()) forms.emplace_back(category, form.get<std::string>());
        }
      } else {
        ADD_FAILURE() << c.file_name << ": " << key << " needs a text or a plural object with \"other\"";
      }
      for (const auto& [category, text] : forms) {
        EXPECT_FALSE(text.empty()) << c.file_name << ": " << key;
        // A plural form may leave out {count} ("one model"); none may add, drop or rename another.
        auto got = placeholders(text);
        // Adding {count} hides its absence while the rest is still compared. For the key "{count}
        // models in {place}", the "one" form "one model in {place}" becomes {count} {place} and
        // passes. If the key has no {count}, nothing is added, so a form that uses it still fails.
        if (!category.empty() && category != "other" && expected.contains("{count}")) got.insert("{count}");
        EXPECT_EQ(join(got), join(expected)) << c.file_name << ": \"" << key << "\" -> \"" << text << "\"";
      }
    }
    EXPECT_EQ(keys, english) << c.file_name << " must hold exactly the keys of en.json";
  }
}

TEST(Catalogues, TranslationsAreNotLeftInEnglish) {
  // A language may share a short text with English now and then; a file that mostly does was copied.
  const auto english = english_keys();
  for (const auto& c : embedded_catalogues()) {
    if (c.code == "en") continue;
    size_t same = 0;
    const Json strings = parsed(c).value("strings", Json::object());
    for (const auto& [key, value] : strings.items())
      if (value.is_string() && value.get<std::string>() == key) ++same;
    // At most a fifth may be equal: with 200 keys, 40 pass (200 <= 200) and 41 fail (205).
    // Multiplying avoids the rounding of an integer division. Plural objects are never counted as
    // equal.
    EXPECT_LE(same * 5, english.size()) << c.file_name << ": " << same << " texts are the English ones";
  }
}

// ---- every literal passed to translate() in app/ has a catalogue entry

// Decodes the body of a C++ string literal (escapes \\ \" \n \t \r \' \0 \xHH \uXXXX \UXXXXXXXX).
std::string unescape(std::string_view s) {
  std::string out;
  // Appends one code point as one to four UTF-8 bytes. U+2014 takes the three-byte branch and
  // gives E2 80 94.
  auto put_utf8 = [&](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has no character after it to decode, so it is copied as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    // From here each case must leave i on the last character it used, because the loop adds one
    // more.
    const char e = s[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      case 'x': {
        size_t j = i + 1;
        while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
        out += static_cast<char>(std::stoul(std::string(s.substr(i + 1, j - i - 1)), nullptr, 16) & 0xFF);
        i = j - 1;
        break;
      }
      case 'u':
      case 'U': {
        const size_t len = e == 'u' ? 4 : 8;
        put_utf8(static_cast<uint32_t>(std::stoul(std::string(s.substr(i + 1, len)), nullptr, 16)));
        i += len;
        break;
      }
      // Covers the backslash and both quotes, which stand for themselves.
      default: out += e;
    }
  }
  return out;
}

struct Found {
  std::string text;
  // Path relative to the scanned root and the line of the call, such as "x.cpp:2", for failure
  // messages.
  std::string where;
};

// translate( followed by one or more adjacent string literals.
std::vector<Found> translate_literals(const fs::path& file, const fs::path& root) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string src = buf.str();
  std::vector<Found> out;
  // This is a text search, not a parse: a call written inside a comment counts too if a literal
  // follows it.
  for (size_t at = src.find("translate("); at != std::string::npos; at = src.find("translate(", at + 1)) {
    // Skips longer names that end the same way, such as my_translate(. A qualified call passes,
    // since ':' is not part of a name.
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(src[at - 1])) || src[at - 1] == '_')) continue;
    // 10 is the length of "translate(".
    size_t i = at + 10;
    std::string text;
    bool any = false;
    for (;;) {
      while (i < src.size() && std::isspace(static_cast<unsigned char>(src[i]))) ++i;
      if (i >= src.size() || src[i] != '"') break;
      // Looks for the closing quote. A backslash skips two characters, so an escaped quote does
      // not end the literal.
      size_t j = i + 1;
      while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
      // Each literal is decoded before it is joined, so an escape cannot run on into the next one:
      // "\x41" "B" gives "AB".
      text += unescape(std::string_view(src).substr(i + 1, j - i - 1));
      any = true;
      i = j + 1;
    }
    // Calls whose first argument is not a literal are passed over. The flag, not the text,
    // decides, so translate("") is still recorded.
    if (!any) continue;
    const auto line = std::count(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
    out.push_back({text, fs::relative(file, root).string() + ":" + std::to_string(line)});
  }
  return out;
}

TEST(Catalogues, EveryTextPassedToTranslateIsInTheEnglishCatalogue) {
  const char* source = std::getenv("NUBIX_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "run through ctest (NUBIX_SOURCE_DIR)";
  const fs::path root = source;
  const auto english = english_keys();
  size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root / "app")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    for (const auto& found : translate_literals(entry.path(), root)) {
      ++seen;
      EXPECT_TRUE(english.contains(found.text))
          << found.where << ": \"" << found.text << "\" is missing from app/foundation/i18n/en.json "
          << "(add it there and its translation to the eleven other files)";
    }
  }
  // Without this, a scan that found no calls would pass unnoticed.
  EXPECT_GT(seen, 0u);
}

TEST(Catalogues, LiteralScannerReadsEscapesAndJoinedLiterals) {
  // The raw string hands the escapes over undecoded; in the expected text the compiler decodes
  // them.
  EXPECT_EQ(unescape(R"(a\"b\\c\u2014\xC3\x97{x}\U0001F600)"), "a\"b\\c—×{x}😀");
  const fs::path dir = fs::temp_directory_path() / ("nubix-scan-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The inner block closes the stream, so the text is on disk before the scan reads it.
    std::ofstream f(dir / "x.cpp");
    f << "auto a = translate(\"One {n}\", {{\"n\", v}});\n"
         "auto b = translate(\n    \"Two \"\n    \"parts\");\n"
         "auto c = my_translate(\"not this\");\nauto d = translate(variable);\n";
  }
  const auto found = translate_literals(dir / "x.cpp", dir);
  // Removed before the assertions, so that a failing one does not leave the folder behind.
  fs::remove_all(dir);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text, "One {n}");
  EXPECT_EQ(found[1].text, "Two parts");
  EXPECT_EQ(found[1].where, "x.cpp:2");
}

}  // namespace
