#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include "platform/global_shortcuts.h"

namespace platform {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Short names and their W3C codes; W3C codes themselves are accepted too.
struct KeyName {
  const char* name;
  const char* code;
};
constexpr KeyName kNamed[] = {
    {"SPACE", "Space"},           {"ENTER", "Enter"},         {"RETURN", "Enter"},
    {"TAB", "Tab"},               {"BACKSPACE", "Backspace"}, {"DELETE", "Delete"},
    {"INSERT", "Insert"},         {"HOME", "Home"},           {"END", "End"},
    {"PAGEUP", "PageUp"},         {"PAGEDOWN", "PageDown"},   {"UP", "ArrowUp"},
    {"DOWN", "ArrowDown"},        {"LEFT", "ArrowLeft"},      {"RIGHT", "ArrowRight"},
    {"ARROWUP", "ArrowUp"},       {"ARROWDOWN", "ArrowDown"}, {"ARROWLEFT", "ArrowLeft"},
    {"ARROWRIGHT", "ArrowRight"}, {"COMMA", "Comma"},         {"PERIOD", "Period"},
    {"SLASH", "Slash"},           {"SEMICOLON", "Semicolon"}, {"QUOTE", "Quote"},
    {"BACKQUOTE", "Backquote"},   {"BRACKETLEFT", "BracketLeft"}, {"BRACKETRIGHT", "BracketRight"},
    {"BACKSLASH", "Backslash"},   {"MINUS", "Minus"},         {"EQUAL", "Equal"},
    {"ESC", "Escape"},            {"ESCAPE", "Escape"},       {"INTLBACKSLASH", "IntlBackslash"},
};

// A stable small number per key code, for the hotkey id.
uint32_t code_index(const std::string& code) {
  if (code.size() == 4 && code.starts_with("Key")) return 1 + (code[3] - 'A');              // 1..26
  if (code.size() == 6 && code.starts_with("Digit")) return 30 + (code[5] - '0');           // 30..39
  if (code.size() >= 2 && code[0] == 'F' && std::isdigit(static_cast<unsigned char>(code[1])))
    return 40 + static_cast<uint32_t>(std::stoi(code.substr(1)));                            // 41..64
  for (size_t i = 0; i < std::size(kNamed); ++i)
    if (code == kNamed[i].code) return 100 + static_cast<uint32_t>(i);
  return 0;
}

std::optional<std::string> key_code(std::string_view word) {
  const std::string u = upper(word);
  if (u.size() == 1 && u[0] >= 'A' && u[0] <= 'Z') return std::string("Key") + u;
  if (u.size() == 1 && u[0] >= '0' && u[0] <= '9') return std::string("Digit") + u;
  if (u.size() == 4 && u.starts_with("KEY") && u[3] >= 'A' && u[3] <= 'Z') return std::string("Key") + u[3];
  if (u.size() == 6 && u.starts_with("DIGIT") && u[5] >= '0' && u[5] <= '9') return std::string("Digit") + u[5];
  if (u.size() >= 2 && u.size() <= 3 && u[0] == 'F' &&
      std::all_of(u.begin() + 1, u.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    const int n = std::stoi(u.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  for (const auto& k : kNamed)
    if (u == k.name) return std::string(k.code);
  return std::nullopt;
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator accel;
  std::vector<std::string_view> words;
  size_t start = 0;
  while (true) {
    const size_t plus = text.find('+', start);
    words.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (words.empty() || words.back().empty()) return std::unexpected("no key in \"" + std::string(text) + "\"");
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string w = upper(words[i]);
    if (w == "CTRL" || w == "CONTROL" || w == "CMDORCTRL" || w == "CMDORCONTROL" || w == "COMMANDORCTRL" ||
        w == "COMMANDORCONTROL")
      accel.modifiers |= kCtrl;
    else if (w == "ALT" || w == "OPTION")
      accel.modifiers |= kAlt;
    else if (w == "SHIFT")
      accel.modifiers |= kShift;
    else if (w == "SUPER" || w == "CMD" || w == "COMMAND")
      accel.modifiers |= kSuper;
    else
      return std::unexpected("unknown modifier \"" + std::string(words[i]) + "\"");
  }
  auto code = key_code(words.back());
  if (!code) return std::unexpected("unknown key \"" + std::string(words.back()) + "\"");
  accel.code = *code;
  accel.id = (static_cast<uint32_t>(accel.modifiers) << 16) | code_index(accel.code);
  return accel;
}

}  // namespace platform
