#include "app/foundation/translate.h"

std::string fill_placeholders(std::string_view text, std::initializer_list<TextArg> args) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        std::string_view name = text.substr(i + 1, close - i - 1);
        bool replaced = false;
        for (const auto& [key, value] : args) {
          if (key == name) {
            out += value;
            replaced = true;
            break;
          }
        }
        if (replaced) {
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

// English only until the catalogues are in place.
std::string translate(std::string_view english, std::initializer_list<TextArg> args) {
  return fill_placeholders(english, args);
}
