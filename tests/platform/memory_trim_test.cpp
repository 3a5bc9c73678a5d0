// Handing back start-up pages: clean pages of files leave and come back intact; nothing the
// process wrote is ever lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/memory_trim.h"
#include "tests/support/temp_env.h"

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kPages = 512;  // 2 MiB

// The byte the file holds at `offset`: every page differs from its neighbours.
unsigned char file_byte(std::size_t offset) { return static_cast<unsigned char>((offset / kPage) * 7 + offset % 251); }

std::filesystem::path make_file(const test::TempEnv& env, const char* name) {
  const auto path = env.root() / name;
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < kPage * kPages; ++i) out.put(static_cast<char>(file_byte(i)));
  return path;
}

struct Mapped {
  void* at = MAP_FAILED;
  std::size_t size = kPage * kPages;
  Mapped(const std::filesystem::path& path, int prot, int flags) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) at = ::mmap(nullptr, size, prot, flags, fd, 0);
    if (fd >= 0) ::close(fd);
  }
  ~Mapped() {
    if (at != MAP_FAILED) ::munmap(at, size);
  }
  unsigned char* bytes() const { return static_cast<unsigned char*>(at); }
};

// The mapping's resident size, from the process's own table of mappings.
std::size_t resident_kib(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const auto want = reinterpret_cast<std::uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos) {
      inside = std::strtoull(line.c_str(), nullptr, 16) == want;
    } else if (inside && line.starts_with("Rss:")) {
      return std::strtoull(line.c_str() + 4, nullptr, 10);
    }
  }
  return 0;
}

unsigned sum_all(const unsigned char* p, std::size_t n) {
  unsigned s = 0;
  for (std::size_t i = 0; i < n; i += kPage) s += p[i];
  return s;
}

TEST(ReleaseFilePages, CleanPagesOfAFileLeaveAndComeBackIntact) {
  test::TempEnv env;
  Mapped m(make_file(env, "clean.bin"), PROT_READ, MAP_PRIVATE);
  ASSERT_NE(m.at, MAP_FAILED);
  volatile unsigned touched = sum_all(m.bytes(), m.size);
  (void)touched;
  ASSERT_GE(resident_kib(m.at), kPages * kPage / 1024 / 2);

  auto released = platform::release_file_pages();
  ASSERT_TRUE(released) << released.error();
  EXPECT_GT(released->mappings, 0u);
  EXPECT_GT(released->pss_before, 0u);
  EXPECT_LT(released->pss_after, released->pss_before);
  EXPECT_EQ(resident_kib(m.at), 0u);

  for (std::size_t i = 0; i < m.size; ++i)
    if (m.bytes()[i] != file_byte(i)) FAIL() << "byte " << i << " changed";
}

// Pages the process wrote: a private mapping still writable, one made read-only after it was
// written (as the loader does with relocated tables), a shared mapping of the file, and plain
// memory. Each keeps what was written.
TEST(ReleaseFilePages, WrittenPagesAreNeverLost) {
  test::TempEnv env;
  const auto path = make_file(env, "written.bin");
  struct Case {
    const char* name;
    int flags;
    bool read_only_after;
    bool anonymous;
  };
  const Case cases[] = {
      {"private, writable", MAP_PRIVATE, false, false},
      {"private, read-only after the write", MAP_PRIVATE, true, false},
      {"shared", MAP_SHARED, false, false},
      {"anonymous", MAP_PRIVATE | MAP_ANONYMOUS, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mapped m(path, PROT_READ | PROT_WRITE, c.flags);  // MAP_ANONYMOUS leaves the file out
    ASSERT_NE(m.at, MAP_FAILED);
    unsigned char* p = m.bytes();
    // Every other page written; the pages between stay the file's.
    for (std::size_t page = 0; page < kPages; page += 2) p[page * kPage + 3] = static_cast<unsigned char>(page ^ 0x5a);
    if (c.read_only_after) {
      ASSERT_EQ(::mprotect(p, kPage * kPages, PROT_READ), 0);
    }

    auto released = platform::release_file_pages();
    ASSERT_TRUE(released) << released.error();
    for (std::size_t page = 0; page < kPages; page += 2) {
      ASSERT_EQ(p[page * kPage + 3], static_cast<unsigned char>(page ^ 0x5a)) << "page " << page;
    }
    if (!c.anonymous) {
      for (std::size_t page = 1; page < kPages; page += 2) {
        ASSERT_EQ(p[page * kPage + 3], file_byte(page * kPage + 3)) << "page " << page;
      }
    }
  }
}

}  // namespace
