#pragma once
// The application icon, rasterised at build time from its SVG drawing and embedded with the pages
// (/images/nubix-icon-<size>.png). A build made without rsvg-convert has none.
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"

// The PNG files of every embedded size, smallest first (empty without an icon).
std::vector<std::string> application_icon_pngs();
// The icon at this size as straight RGBA pixels, or none.
std::optional<platform::TrayImage> application_icon_at(int size);
