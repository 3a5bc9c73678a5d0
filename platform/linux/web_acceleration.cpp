/*
 * Chooses between WebAcceleration::never and on_demand, either from the GL renderer's name or from
 * an override text, and words the choice for messages. An absent or empty renderer name counts as
 * never.
 */
#include "platform/web_acceleration.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace platform {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

WebAcceleration acceleration_for_renderer(const std::optional<std::string>& gl_renderer) {
  if (!gl_renderer || gl_renderer->empty()) return WebAcceleration::never;
  // Mesa names its software rasterizers in the renderer text ("llvmpipe (LLVM 15.0.6, 256 bits)",
  // "softpipe", "Software Rasterizer" from swrast).
  static constexpr std::array<std::string_view, 4> kSoftware{"llvmpipe", "softpipe", "swrast", "software rasterizer"};
  // The words in kSoftware are lower case, so "Software Rasterizer" matches only after this.
  const std::string renderer = lower(*gl_renderer);
  for (std::string_view word : kSoftware)
    if (renderer.find(word) != std::string::npos) return WebAcceleration::never;
  return WebAcceleration::on_demand;
}

std::expected<std::optional<WebAcceleration>, std::string> acceleration_override(
    const std::optional<std::string>& value) {
  // Three outcomes: nullopt leaves the choice to the caller, a value forces it, and an error
  // carries the message for any other text, such as "Never".
  if (!value || value->empty()) return std::nullopt;
  if (*value == "never") return WebAcceleration::never;
  if (*value == "on-demand") return WebAcceleration::on_demand;
  return std::unexpected(std::string(kWebAccelerationVariable) + "=" + *value +
                         " is not one of \"never\" and \"on-demand\"");
}

std::string_view to_string(WebAcceleration acceleration) {
  return acceleration == WebAcceleration::never ? "never" : "on demand";
}

}  // namespace platform
