#pragma once
// The pages' files as the build embeds them: one row per file under ui/, brotli-compressed, plus
// the SHA-256 hashes of every script for the content-security policy. The table itself is
// generated at build time (tools/embed-assets); this header is its shape.
#include <cstddef>
#include <span>
#include <string_view>

struct AssetRow {
  std::string_view path;        // "/index.html", "/assets/engine.js"
  const unsigned char* stored;  // brotli stream
  std::size_t stored_size;
  std::size_t content_size;     // bytes after decompression
};

struct AssetTable {
  std::span<const AssetRow> rows;            // sorted by path
  std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'" of each .js row
};
