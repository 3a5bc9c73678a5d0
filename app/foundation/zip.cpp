/*
 * Reads zip archives held in memory through libzip: one function lists the directory, the other
 * extracts a single entry picked from such a list. Each call opens its own archive over the
 * caller's bytes and keeps nothing afterwards, so a ZipEntry is the sole link between the two, and
 * extraction compares it with the archive again. Failures come back as text, and the owning
 * pointers release libzip's handles on every early return.
 */
#include "app/foundation/zip.h"

#include <zip.h>

#include <memory>

#include "platform/utf8.h"

namespace {

constexpr size_t kEndRecordSize = 22;

struct ArchiveClose {
  // Discarding closes the archive without trying to write anything back.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveClose>;

struct EntryClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryFile = std::unique_ptr<zip_file_t, EntryClose>;

// The archive over the caller's bytes (not copied); they must outlive it.
std::expected<Archive, std::string> open_archive(std::string_view bytes) {
  // Shorter than an end record: libzip would take it for a new, empty archive.
  if (bytes.size() < kEndRecordSize) return std::unexpected("no end of central directory");
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    // The message is copied before zip_error_fini, which may free the text it points to.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  // ZIP_CHECKCONS makes opening fail when the archive's records disagree with each other.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    // A successful open hands the source over to the archive; after a failed one it is still ours
    // to free. Freeing it on the success path would release it twice.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_error_fini(&error);
  return Archive(archive);
}

}  // namespace

std::expected<std::vector<ZipEntry>, std::string> read_zip_directory(std::string_view bytes) {
  auto archive = open_archive(bytes);
  if (!archive) return std::unexpected(archive.error());
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  if (count < 0) return std::unexpected("the central directory cannot be read");
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<size_t>(count));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The name as stored: libzip would otherwise translate names it takes for another code page.
    if (zip_stat_index(archive->get(), i, ZIP_FL_ENC_RAW, &st) != 0) return std::unexpected(zip_strerror(archive->get()));
    constexpr zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                                    ZIP_STAT_ENCRYPTION_METHOD;
    // libzip marks in valid which fields it filled in, so the bits are tested before the fields
    // are read.
    if ((st.valid & needed) != needed) return std::unexpected("a central directory record is broken");
    if (st.encryption_method != ZIP_EM_NONE) return std::unexpected("an entry is encrypted");
    ZipEntry e;
    e.name = st.name;
    // A name that the lossy conversion changes held bytes that are not valid UTF-8.
    if (platform::utf8_lossy(e.name) != e.name) return std::unexpected("an entry name is not UTF-8");
    e.index = i;
    e.compressed_size = st.comp_size;
    e.uncompressed_size = st.size;
    e.method = st.comp_method;
    entries.push_back(std::move(e));
  }
  return entries;
}

std::expected<std::string, std::string> read_zip_entry(std::string_view bytes, const ZipEntry& e, uint64_t max_size) {
  // Tested before any allocation, because the output buffer below is made as large as the entry
  // declares.
  if (e.uncompressed_size > max_size) return std::unexpected("the entry is too large");
  if (e.method != ZIP_CM_STORE && e.method != ZIP_CM_DEFLATE)
    return std::unexpected("compression method " + std::to_string(e.method) + " is not supported");
  auto archive = open_archive(bytes);
  if (!archive) return std::unexpected(archive.error());
  // The entry as this archive's directory gives it, not as the caller remembers it.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive->get(), e.index, ZIP_FL_ENC_RAW, &st) != 0) return std::unexpected(zip_strerror(archive->get()));
  // The limits above were tested on the caller's entry; requiring equal size and method here makes
  // them hold for the archive's entry too. An entry listed from other bytes is refused when these
  // values differ.
  if (!(st.valid & ZIP_STAT_SIZE) || st.size != e.uncompressed_size || !(st.valid & ZIP_STAT_COMP_METHOD) ||
      st.comp_method != e.method || !(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method != ZIP_EM_NONE)
    return std::unexpected("the entry is not the one asked for");
  // Declared after archive, so it is destroyed first; the entry must be closed while its archive
  // still exists.
  EntryFile file(zip_fopen_index(archive->get(), e.index, 0));
  if (!file) return std::unexpected(zip_strerror(archive->get()));
  std::string out(static_cast<size_t>(e.uncompressed_size), '\0');
  uint64_t done = 0;
  // zip_fread may deliver less than asked, so reading goes on from done until the buffer is full.
  // An empty entry skips the loop but still gets the final read below.
  while (done < out.size()) {
    const zip_int64_t n = zip_fread(file.get(), out.data() + done, out.size() - done);
    if (n < 0) return std::unexpected(zip_file_strerror(file.get()));
    // Zero means the data have ended early; without this return the loop would make no further
    // progress.
    if (n == 0) return std::unexpected("the entry's data are shorter than declared");
    done += static_cast<uint64_t>(n);
  }
  // One more read reaches the end of the data, where libzip compares the CRC-32.
  char extra;
  // Zero is the one good result: a negative value reports a read or checksum error, and a byte
  // delivered means that the data exceed the declared size.
  const zip_int64_t more = zip_fread(file.get(), &extra, 1);
  if (more < 0) return std::unexpected(zip_file_strerror(file.get()));
  if (more > 0) return std::unexpected("the entry's data are longer than declared");
  return out;
}
