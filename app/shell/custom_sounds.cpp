/*
 * Looks up a user's own sound files by name in the sounds folder and reads them. A valid name is
 * tried with one extension after another until a usable file turns up; custom_sounds filters a
 * list of names that way, and custom_sound reads the file found. Nothing is remembered between
 * calls, so added or removed files count at the next one.
 */
#include "app/shell/custom_sounds.h"

#include <fstream>
#include <sstream>

#include "app/foundation/events.h"
#include "app/foundation/paths.h"
#include "app/foundation/shell_open.h"
#include "platform/read_file.h"

namespace fs = std::filesystem;

namespace {
constexpr uintmax_t kMaxSoundBytes = 8'388'608;
constexpr const char* kExtensions[] = {"wav", "mp3", "ogg", "oga", "m4a", "aac", "flac", "aiff", "aif", "caf"};

// With only a to z allowed, no dot or separator gets into the path, so the lookup stays directly
// inside folder.
bool valid_sound_name(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (c < 'a' || c > 'z') return false;
  return true;
}
}  // namespace

fs::path sounds_dir() { return data_dir() / "sounds"; }

std::optional<fs::path> find_custom_sound(const fs::path& folder, const std::string& name) {
  if (!valid_sound_name(name)) return std::nullopt;
  // The list order decides between files of the same name: "ding.wav" wins over "ding.mp3", unless
  // it is empty or over the limit.
  for (const char* ext : kExtensions) {
    const fs::path p = folder / (name + "." + ext);
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    const auto size = fs::file_size(p, ec);
    if (ec || size == 0 || size > kMaxSoundBytes) continue;
    return p;
  }
  return std::nullopt;
}

std::vector<std::string> custom_sounds(const std::vector<std::string>& names) {
  const fs::path folder = sounds_dir();
  std::vector<std::string> kept;
  for (const auto& n : names)
    if (find_custom_sound(folder, n)) kept.push_back(n);
  return kept;
}

std::expected<std::string, std::string> custom_sound(const std::string& name) {
  auto path = find_custom_sound(sounds_dir(), name);
  if (!path) return std::unexpected("no custom sound for " + name);
  // The size was looked at by name; the read itself never waits and holds to the limit.
  auto bytes = platform::read_regular_file(*path, kMaxSoundBytes);
  if (!bytes) return std::unexpected(bytes.error().error);
  return std::move(*bytes);
}

void reveal_sounds_folder() {
  std::error_code ec;
  fs::create_directories(sounds_dir(), ec);
  open_in_explorer(sounds_dir());
}

void reload_sounds() { event_emitter()->emit_all("sounds-changed", nullptr); }
