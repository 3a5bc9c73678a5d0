/*
 * Finds the embedded icon files by a path built from the size and decompresses them, either as PNG
 * bytes for the whole set or decoded to pixels for one size.
 */
#include "app/shell/app_icon.h"

#include <array>

#include "app/shell/assets.h"
#include "nubix_ui_assets.h"

namespace {

constexpr std::array kSizes = {16, 24, 32, 48, 64, 128, 256};

std::optional<std::string> icon_png(int size) {
  const AssetRow* row = find_asset(nubix_ui_assets(), "/images/nubix-icon-" + std::to_string(size) + ".png");
  if (!row) return std::nullopt;
  auto bytes = decompress_asset(*row);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::vector<std::string> application_icon_pngs() {
  std::vector<std::string> out;
  // Sizes that cannot be loaded are skipped, so a position in the result does not tell the size.
  for (int size : kSizes)
    if (auto png = icon_png(size)) out.push_back(std::move(*png));
  return out;
}

std::optional<platform::TrayImage> application_icon_at(int size) {
  auto png = icon_png(size);
  if (!png) return std::nullopt;
  auto image = platform::decode_png(*png);
  if (!image) return std::nullopt;
  return std::move(*image);
}
