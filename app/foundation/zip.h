#pragma once
// A small reader for ZIP archives held in memory: the central directory and the data of one entry,
// stored or deflated. No ZIP64, no encryption, no multi-disk archives; the entry names are only
// compared, never used as paths.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// One central-directory record.
struct ZipEntry {
  std::string name;  // UTF-8
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t local_header_offset = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated
};

// The central directory, in directory order. Refused (error text for the log): no end record (the
// last one within the 65,535-byte comment range is used), a record outside the archive or with a
// wrong signature, an encrypted entry, ZIP64 sizes or offsets, a name that is not valid UTF-8.
std::expected<std::vector<ZipEntry>, std::string> read_zip_directory(std::string_view archive);

// The entry's bytes: its local header checked, stored data copied, deflated data inflated.
// Refused: an uncompressed size over max_size, a local header or data outside the archive, another
// method, an inflate error, or an output whose length differs from the declared size.
std::expected<std::string, std::string> read_zip_entry(std::string_view archive, const ZipEntry& entry,
                                                       uint64_t max_size);
