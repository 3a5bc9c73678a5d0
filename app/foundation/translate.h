#pragma once
// Turns an English user-interface text into the current language and fills its {name}
// placeholders. A text missing from the catalogue comes back in English, placeholders filled.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

using TextArg = std::pair<std::string_view, std::string_view>;

std::string translate(std::string_view english, std::initializer_list<TextArg> args = {});

// Replaces every "{name}" whose name is among args; other braces stay as they are.
std::string fill_placeholders(std::string_view text, std::initializer_list<TextArg> args);
