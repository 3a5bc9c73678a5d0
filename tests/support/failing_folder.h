#pragma once
// Folders where saves fail for real, as root: one no file can enter or leave (chattr +i, which binds
// root too), and one on a full disk (a tiny tmpfs, filled). Both are undone when the object goes,
// whatever the test did. `ready()` is false where the machine does not allow them (the test skips).
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test {

class ImmutableFolder {
 public:
  explicit ImmutableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    ready_ = std::system(("chattr +i '" + folder_.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~ImmutableFolder() {
    if (ready_) (void)std::system(("chattr -i '" + folder_.string() + "'").c_str());
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  bool ready() const { return ready_; }

 private:
  std::filesystem::path folder_;
  bool ready_ = false;
};

// A 1 MB tmpfs mounted on `folder` (which must exist and is hidden under it meanwhile), filled but
// for nothing.
class FullDisk {
 public:
  explicit FullDisk(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) return;
    mounted_ = true;
    // Filled to the last block (dd stops when nothing more fits, which is the point).
    (void)std::system(("dd if=/dev/zero of='" + (folder_ / "filler").string() + "' bs=4k 2>/dev/null").c_str());
  }
  ~FullDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  bool ready() const { return mounted_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace test
