#pragma once
// User replacements of the pages' built-in sounds: files named after the sound in the roaming
// product folder's "sounds" folder. Nothing is cached: every call looks at the folder anew.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

std::filesystem::path sounds_dir();

// The first qualifying file (1 byte to 8 MiB, not a folder) for a valid name (1-32 letters a-z),
// trying wav, mp3, ogg, oga, m4a, aac, flac, aiff, aif, caf in that order.
std::optional<std::filesystem::path> find_custom_sound(const std::filesystem::path& folder, const std::string& name);

// custom_sounds: the given names that have a file, in the given order.
std::vector<std::string> custom_sounds(const std::vector<std::string>& names);
// custom_sound: the file's bytes, "no custom sound for {name}" or the system's error text.
std::expected<std::string, std::string> custom_sound(const std::string& name);
// reveal_sounds_folder: creates the folder when missing and opens it in the file manager.
void reveal_sounds_folder();
// reload_sounds: "sounds-changed" (null) to every window.
void reload_sounds();
