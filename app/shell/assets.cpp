/*
 * Answers a page request in three steps: a binary search for the path's row, a Brotli
 * decompression of that row, and a content type taken from the path's ending. serve_asset runs
 * them in that order and turns both a missing row and a failed decompression into nullopt,
 * dropping the error text. Nothing is kept between calls, so a repeated request decompresses
 * again.
 */
#include "app/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

std::expected<std::string, std::string> decompress_asset(const AssetRow& row) {
  std::string out(row.content_size, '\0');
  size_t size = out.size();
  // size goes in as the buffer's capacity and comes back as the bytes written. A stream shorter
  // than content_size still decodes with success, and only the size comparison catches it.
  auto r = BrotliDecoderDecompress(row.stored_size, row.stored, &size, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != row.content_size)
    return std::unexpected("asset " + std::string(row.path) + " does not decompress");
  return out;
}

const AssetRow* find_asset(const AssetTable& table, std::string_view path) {
  // Needs the rows sorted by path in byte order; otherwise existing rows would be missed.
  auto it = std::lower_bound(table.rows.begin(), table.rows.end(), path,
                             [](const AssetRow& r, std::string_view p) { return r.path < p; });
  if (it == table.rows.end() || it->path != path || it->stored == nullptr) return nullptr;
  return &*it;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".ttf", "font/ttf"}, {".woff2", "font/woff2"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".wav", "audio/wav"}, {".ico", "image/x-icon"}};
  for (const auto& t : types)
    if (path.ends_with(t.ext)) return t.mime;
  return "application/octet-stream";
}

std::optional<platform::ServedAsset> serve_asset(const AssetTable& table, std::string_view csp, std::string_view path) {
  const AssetRow* row = find_asset(table, path);
  if (!row) return std::nullopt;
  auto bytes = decompress_asset(*row);
  if (!bytes) return std::nullopt;
  platform::ServedAsset a;
  a.bytes = std::move(*bytes);
  a.content_type = content_type_for(path);
  if (path.ends_with(".html")) a.headers.emplace_back("Content-Security-Policy", std::string(csp));
  return a;
}
