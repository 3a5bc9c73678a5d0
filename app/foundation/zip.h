#pragma once
// Reading ZIP archives held in memory, through libzip: the entries' names and sizes and the data of
// one entry, stored or deflated, with its CRC-32 checked. The records are checked against each
// other before any entry is read. No encrypted entries, no other compression methods; the entry
// names are only compared, never used as paths.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// One entry of the archive.
struct ZipEntry {
  std::string name;  // UTF-8
  uint64_t index = 0;  // its place in the archive's directory
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated
};

// The entries, in directory order. Refused (error text for the log): no archive libzip can open
// (no end record, records that disagree, cut off), an encrypted entry, a name that is not valid
// UTF-8.
std::expected<std::vector<ZipEntry>, std::string> read_zip_directory(std::string_view archive);

// The entry's bytes. Refused: an uncompressed size over max_size, a method other than stored or
// deflated, a local header or data the archive does not hold, an inflate or CRC error, or an output
// whose length differs from the declared size.
std::expected<std::string, std::string> read_zip_entry(std::string_view archive, const ZipEntry& entry,
                                                       uint64_t max_size);
