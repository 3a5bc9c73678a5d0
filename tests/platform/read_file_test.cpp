/*
 * Checks that platform::read_regular_file hands back a regular file whole or a ReadFault saying
 * why not, and that platform::replace_file leaves the new content under the target's name. The
 * read test drives a table of file kinds through one folder of a temporary environment. The last
 * test runs the replace test again under strace and searches its system calls, so it depends on
 * that test's name and on the folder and file names used there.
 */
#include "platform/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/save_file.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

using platform::ReadFault;

TEST(ReadRegularFile, OnlyARegularFileWithinItsLimitIsRead) {
  test::TempEnv env;
  const fs::path dir = env.root() / "files";
  fs::create_directories(dir);
  struct Case {
    std::string name;
    // Puts the entry under test at the given path; the missing case leaves the path empty.
    std::function<void(const fs::path&)> place;
    size_t limit;
    std::optional<ReadFault> fault;  // none: read whole
    std::string bytes;
  } cases[] = {
      {"plain", [](const fs::path& p) { test::write_file(p, "{\"a\":1}"); }, 64, std::nullopt, "{\"a\":1}"},
      {"empty", [](const fs::path& p) { test::write_file(p, ""); }, 64, std::nullopt, ""},
      {"at-limit", [](const fs::path& p) { test::write_file(p, std::string(64, 'x')); }, 64, std::nullopt,
       std::string(64, 'x')},
      {"past-limit", [](const fs::path& p) { test::write_file(p, std::string(65, 'x')); }, 64, ReadFault::too_large, ""},
      // A writer-less FIFO: the open must return at once, not wait for a writer.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 64, ReadFault::not_a_file, ""},
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 1 << 20, ReadFault::not_a_file, ""},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, 64, ReadFault::not_a_file, ""},
      {"missing", [](const fs::path&) {}, 64, ReadFault::missing, ""},
      {"dangling", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, 64, ReadFault::missing, ""},
      // 2 GB of holes: refused by its stated size, nothing of it read.
      {"sparse", [](const fs::path& p) {
         // Resizing an empty file gives it a size of 2147483648 bytes without writing data,
         // against a limit of 8 << 20 = 8388608.
         test::write_file(p, "");
         fs::resize_file(p, 2ull << 30);
       }, 8 << 20, ReadFault::too_large, ""},
  };
  // Each case works on a path named after itself, so the entries never collide in the shared
  // folder.
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    c.place(path);
    auto read = platform::read_regular_file(path, c.limit);
    // Leaving the loop body here keeps the dereferences of c.fault below away from an empty
    // optional.
    if (!c.fault) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().error;
      EXPECT_EQ(*read, c.bytes) << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().fault, *c.fault) << c.name << ": " << read.error().error;
    // Two texts share this one fault: a folder has its own message, while the FIFO and the link to
    // a device get the general one.
    if (c.fault == ReadFault::not_a_file) {
      EXPECT_EQ(read.error().error, c.name == "folder" ? "Is a directory" : "not a usable file") << c.name;
    }
    // The message carries the caller's limit, not the file's size: 65 bytes against 64 reads
    // "larger than 64 bytes".
    if (c.fault == ReadFault::too_large) {
      EXPECT_EQ(read.error().error, "larger than " + std::to_string(c.limit) + " bytes");
    }
  }
}

TEST(DurableSave, ReplacesTheFileThroughANewOne) {
  test::TempEnv env;
  const fs::path target = env.root() / "saved" / "notes.json";
  fs::create_directories(target.parent_path());
  test::write_file(target, "old");
  ASSERT_TRUE(platform::replace_file(target, "new", platform::kPrivateFileMode, platform::Durability::on_disk));
  EXPECT_EQ(test::read_file(target), "new");
  // One entry means the target alone; a temporary file left beside it would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// The bytes reach the disk before the rename, and the folder (the rename itself) before the save
// counts as done.
TEST(DurableSave, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  if (!test::strace_available()) GTEST_SKIP() << "strace is not installed";
  test::TempEnv env;
  auto lines = test::trace_test("DurableSave.ReplacesTheFileThroughANewOne", env.root() / "trace");
  ASSERT_TRUE(lines) << test::read_file(env.root() / "trace.out");
  // Each search starts from the line the previous one found, which is what checks the order and
  // not just the presence of the calls. An index that reaches lines->size() counts as not found.
  const size_t file_flush = test::find_line(*lines, {"fsync(", "notes.json.bravik-"});
  const size_t rename = test::find_line(*lines, {"rename", "notes.json.bravik-", "saved/notes.json\""}, file_flush);
  // The closing bracket right after the folder's name keeps this from matching a flush of a file
  // inside that folder.
  const size_t folder_flush = test::find_line(*lines, {"fsync(", "/saved>"}, rename);
  std::string trace;
  for (const auto& l : *lines) trace += l + "\n";
  EXPECT_LT(file_flush, lines->size()) << trace;
  EXPECT_LT(rename, lines->size()) << trace;
  EXPECT_LT(folder_flush, lines->size()) << trace;
}

}  // namespace
