#pragma once
// The volume of one program's playback streams on the default output (PulseAudio sink inputs of
// the default sink whose "application.process.binary" is the program's file name), Linux's form
// of a program's audio session volume. Each call opens its own connection to the sound server and
// gives up after `limit`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct AppStream {
  uint32_t index = 0;  // the sink input
  double level = 0;    // the average of its channels, 1.0 = 100 %
};

// The program's streams in the server's order; an empty list when it plays nothing there.
std::expected<std::vector<AppStream>, std::string> app_streams(std::string_view binary,
                                                              std::chrono::milliseconds limit);

// Sets every channel of each of the program's streams to `level` (1.0 = 100 %); the number of
// streams that took it.
std::expected<int, std::string> set_app_streams_level(std::string_view binary, double level,
                                                      std::chrono::milliseconds limit);

}  // namespace platform
