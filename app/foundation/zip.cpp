#include "app/foundation/zip.h"

#include <zlib.h>

#include <optional>

#include "platform/utf8.h"

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 65'535;

uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }

// Whether [at, at + size) lies inside b, without overflow.
bool inside(std::string_view b, uint64_t at, uint64_t size) { return at <= b.size() && size <= b.size() - at; }

std::expected<std::string, std::string> inflate_raw(std::string_view data, uint32_t expected_size) {
  std::string out(expected_size, '\0');
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected("inflate could not start");
  // Both sizes come from 32-bit fields, so each fits zlib's counters in one go.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = expected_size;
  const int result = inflate(&z, Z_FINISH);
  const uint64_t produced = z.total_out;
  inflateEnd(&z);
  if (result != Z_STREAM_END) return std::unexpected("the deflated data are broken or longer than declared");
  if (produced != expected_size) return std::unexpected("the inflated size differs from the declared size");
  return out;
}

}  // namespace

std::expected<std::vector<ZipEntry>, std::string> read_zip_directory(std::string_view archive) {
  const size_t n = archive.size();
  if (n < kEndSize) return std::unexpected("no end of central directory");
  std::optional<size_t> end;
  const size_t lowest = n - kEndSize > kMaxComment ? n - kEndSize - kMaxComment : 0;
  for (size_t at = n - kEndSize + 1; at-- > lowest;) {
    if (u32(archive, at) == kEndSignature) {
      end = at;
      break;
    }
  }
  if (!end) return std::unexpected("no end of central directory");
  const uint16_t count = u16(archive, *end + 10);
  uint64_t at = u32(archive, *end + 16);

  std::vector<ZipEntry> entries;
  entries.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    if (!inside(archive, at, kCentralSize) || u32(archive, at) != kCentralSignature)
      return std::unexpected("a central directory record is broken");
    const uint16_t flags = u16(archive, at + 8);
    ZipEntry e;
    e.method = u16(archive, at + 10);
    e.compressed_size = u32(archive, at + 20);
    e.uncompressed_size = u32(archive, at + 24);
    const uint16_t name_size = u16(archive, at + 28), extra_size = u16(archive, at + 30),
                   comment_size = u16(archive, at + 32);
    e.local_header_offset = u32(archive, at + 42);
    if (!inside(archive, at + kCentralSize, name_size)) return std::unexpected("a central directory record is broken");
    if (flags & 1) return std::unexpected("an entry is encrypted");
    if (e.compressed_size == 0xFFFFFFFF || e.uncompressed_size == 0xFFFFFFFF || e.local_header_offset == 0xFFFFFFFF)
      return std::unexpected("an entry needs ZIP64");
    e.name.assign(archive.substr(at + kCentralSize, name_size));
    if (platform::utf8_lossy(e.name) != e.name) return std::unexpected("an entry name is not UTF-8");
    entries.push_back(std::move(e));
    at += kCentralSize + name_size + extra_size + comment_size;
  }
  return entries;
}

std::expected<std::string, std::string> read_zip_entry(std::string_view archive, const ZipEntry& e,
                                                       uint64_t max_size) {
  if (e.uncompressed_size > max_size) return std::unexpected("the entry is too large");
  const uint64_t at = e.local_header_offset;
  if (!inside(archive, at, kLocalSize) || u32(archive, at) != kLocalSignature)
    return std::unexpected("the local header is broken");
  const uint64_t data_at = at + kLocalSize + u16(archive, at + 26) + u16(archive, at + 28);
  if (!inside(archive, data_at, e.compressed_size)) return std::unexpected("the entry's data lie outside the archive");
  const std::string_view data = archive.substr(data_at, e.compressed_size);
  if (e.method == 0) {
    if (data.size() != e.uncompressed_size) return std::unexpected("the stored size differs from the declared size");
    return std::string(data);
  }
  if (e.method == 8) return inflate_raw(data, e.uncompressed_size);
  return std::unexpected("compression method " + std::to_string(e.method) + " is not supported");
}
