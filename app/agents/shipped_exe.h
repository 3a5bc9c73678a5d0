#pragma once
// Keeps the copies of shipped programs (the hook program, the bridge's Node.js runtime) in the bin
// folder of the local product folder up to date. The agents' configurations point at those fixed
// copies, so a new version of Nubix never breaks hook commands already written elsewhere.
//
// A copy in use is never left half-written: the new program is copied next to the target into a
// new file of its own ("<name>.bravik-<pid>-<n>") and renamed over it. When that rename fails, the installed copy is moved aside to
// "<name>.old-<ms>" (removed by the next call) and the new one put in its place; every failure
// path ends with a working program at the target (the old one or the new one).
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

// The file operations the install uses, replaceable so that tests can make any of them fail.
struct ExeFileOps {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Copies the file, replacing the destination, and gives the copy the source's last-write time.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
};
ExeFileOps real_exe_file_ops();

// Copies `source` to `target` unless both already have the same size and last-write time.
// Errors are returned (the system's text, or a composed text when a rollback failed too); the
// aside moves and the clean-up of old copies are logged.
std::expected<void, std::string> install_shipped_exe(const std::filesystem::path& source,
                                                     const std::filesystem::path& target,
                                                     const ExeFileOps& ops = real_exe_file_ops());
