#pragma once
// The ElevenLabs text-to-speech service: a voice of the wanted gender (English when there is one,
// young for a male voice), then the answer as an MP3. Each request has 10 s. Blocks.
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/json.h"

inline constexpr std::string_view kElevenLabsOrigin = "https://api.elevenlabs.io";

// Where the requests go; tests point it at a loopback fake. An empty origin puts the service back.
void set_elevenlabs_origin(std::string origin);

// The voice_id chosen from the body of GET /v1/voices; nullopt when there is none.
std::optional<std::string> choose_elevenlabs_voice(const Json& voices_body, std::string_view gender);

// The MP3 of the answer, or nullopt: the service unreachable, slow or not JSON, no voice, or a
// refused speech request (logged "voice: ElevenLabs {status}").
std::optional<std::string> speak_elevenlabs(const std::string& key, std::string_view gender, const std::string& answer);
