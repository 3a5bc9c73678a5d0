#pragma once
// Saving the recap card picture the island renders: a PNG sent as base64 (optionally a data URL)
// is written under a free name into Pictures (or Downloads), and its folder can be shown.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/json.h"

inline constexpr size_t kMaxRecapImageText = 33'554'496;

// Standard-alphabet base64; "\r" and "\n" skipped, padding optional; nullopt on anything else.
std::optional<std::string> decode_recap_base64(std::string_view text);
// "Nubix weekly recap 2026-12-14" for a week of the form YYYY-MM-DD, else "Nubix weekly recap".
std::string recap_image_base_name(const std::string& week);
// Pictures under the home folder, Pictures under $OneDrive, Downloads under the home folder, then
// the home folder itself.
std::vector<std::filesystem::path> recap_image_folders();

// Page commands. recap_save_png answers the saved file's full path, or a translated error text.
std::expected<Json, std::string> recap_save_png(const std::string& data, const std::string& week);
// Shows the folder of the last saved picture with xdg-open; nothing before the first save.
std::expected<Json, std::string> recap_reveal_saved();
