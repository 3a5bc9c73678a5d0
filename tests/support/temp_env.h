#pragma once
// A private set of base folders for one test: APPDATA, LOCALAPPDATA, USERPROFILE, HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR point into a fresh temporary folder, which is
// removed (and the variables restored) when the object goes away.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace test {

class TempEnv {
 public:
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path roaming() const { return root_ / "roaming"; }  // APPDATA
  std::filesystem::path local() const { return root_ / "local"; }      // LOCALAPPDATA
  std::filesystem::path home() const { return root_ / "home"; }        // USERPROFILE and HOME
  std::filesystem::path runtime() const { return root_ / "run"; }      // XDG_RUNTIME_DIR

  // Sets (or with nullopt unsets) a variable for the lifetime of this object.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Reads a whole file ("" when missing).
std::string read_file(const std::filesystem::path& p);
// Writes a whole file, creating parent folders.
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace test
