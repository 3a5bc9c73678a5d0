#pragma once
// Handing back what a long-running process touched only while it started. A program that stays
// open all day keeps, mapped in, every page of code, read-only data and fonts that its start read
// once; the kernel would drop them under pressure, this drops them now. They stay in the page
// cache, so a page used again comes back at the cost of a minor fault.
#include <cstddef>
#include <expected>
#include <string>

namespace platform {

// The message nubix sends its web process (to our extension there) to do the same.
inline constexpr const char* kReleaseStartPagesMessage = "nubix-release-start-pages";

// The message the web process sends a view after a full collection of its script garbage
// (parameters "(ttt)": its anonymous memory before the collection and at the next look, and what the
// C heap handed back at that look, bytes).
inline constexpr const char* kScriptGarbageCollectedMessage = "nubix-script-garbage-collected";

// A field of /proc/self/smaps_rollup ("Pss:", "Anonymous:") in bytes; 0 when it cannot be read.
std::size_t rollup_bytes(const char* field);

struct ReleasedPages {
  std::size_t pss_before = 0;  // the process's proportional set size, bytes
  std::size_t pss_after = 0;
  std::size_t mappings = 0;  // mappings handed back
};

// Unmaps the resident pages of the file mappings this process cannot have written: private,
// read-only, and holding no copied page (a relocated table, a patched page). Every other mapping
// (the heap, written data, shared memory, devices) is left alone. An error when /proc cannot be
// read.
std::expected<ReleasedPages, std::string> release_file_pages();

// Hands back the memory of the whole pages inside [data, data + bytes), a buffer that stays
// allocated but whose contents nobody reads again (a library call still holds its address): they
// leave the resident set now, and read as zeros if touched. The part pages at either end are kept.
void release_buffer_pages(const void* data, std::size_t bytes);

// Hands the free memory of the heap back to the system. The allocator keeps what a burst of large
// requests freed, in case it is asked again; a listener calls this once the burst is over.
void return_free_heap();

}  // namespace platform
