#pragma once
// Answers the app:// scheme from an embedded table: the row's bytes decompressed on request, the
// content type from the extension, and the pages' policy on every HTML answer.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/asset_table.h"
#include "platform/window_shell.h"

// The decompressed bytes of one row.
std::expected<std::string, std::string> decompress_asset(const AssetRow& row);
// The row for a path ("/index.html"), or nullptr.
const AssetRow* find_asset(const AssetTable& table, std::string_view path);
// MIME type by extension; "application/octet-stream" for others.
std::string_view content_type_for(std::string_view path);
// The scheme's answer for a path; nullopt when there is no such row (or it does not decompress).
std::optional<platform::ServedAsset> serve_asset(const AssetTable& table, std::string_view csp, std::string_view path);
