#pragma once
// What the voice assistant can do besides talking: the island's pills, Spotify, the data the
// island shows, opening an application and an e-mail draft that the user sends. The tool list goes
// to Claude with every voice request; each tool call Claude makes comes back here and gives a short
// text for Claude and whether it changed something for the user. Tools run on the listener's
// thread and block it (up to 5 s for the island, the whole Spotify action).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/json.h"

// The six tool objects, built fresh for each question.
Json voice_tools_schema();

struct VoiceToolResult {
  std::string text;    // the tool result's content for Claude
  bool acted = false;  // true when the tool changed something for the user
};

// What the tools reach that a test replaces: the Spotify control (control_spotify_blocking unless
// set) and how long the island has to answer.
struct VoiceToolEnv {
  std::function<bool(std::string_view action, std::optional<double> value)> spotify;
  std::chrono::milliseconds island_wait{5000};
};

VoiceToolResult run_voice_tool(std::string_view name, const Json& input, const VoiceToolEnv& env = {});

// Asks the island ("voice-ask" {id, kind, input}) and waits for its voice_done; nullopt when it
// did not answer within `limit`.
std::optional<std::string> voice_ask(std::string_view kind, const Json& input,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));

// RFC 3986 percent-encoding of every byte but letters, digits, "-", ".", "_" and "~".
std::string percent_encode(std::string_view text);

// A Spotify search query: letters and digits (of any script) stay as UTF-8, every other character
// becomes "%20".
std::string spotify_query_encode(std::string_view text);

// The application entry open_app would start for a spoken name, by grade (equal, starts with,
// contains, on normal forms), then the shorter path; nullopt when none matches.
struct AppMatch {
  std::string name;
  std::string path;
};
std::optional<AppMatch> find_app(std::string_view wanted_name);
