/*
 * Points the base-folder variables at a new temporary folder and undoes that on destruction.
 * Changes go through set(), which remembers a variable's earlier state in saved_ for the
 * destructor to put back. The environment belongs to the whole process, so two overlapping objects
 * would see each other's values.
 */
#include "tests/support/temp_env.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test {

TempEnv::TempEnv() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nubix-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (auto sub : {"roaming", "local", "home", "run"}) std::filesystem::create_directories(root_ / sub);
  // The XDG rules ask for a runtime folder open to its owner alone, and create_directories follows
  // the umask instead.
  chmod(runtime().c_str(), 0700);
  set("APPDATA", roaming().string());
  set("LOCALAPPDATA", local().string());
  set("USERPROFILE", home().string());
  set("HOME", home().string());
  set("XDG_CONFIG_HOME", (home() / ".config").string());
  set("XDG_DATA_HOME", (home() / ".local/share").string());
  set("XDG_RUNTIME_DIR", runtime().string());
}

TempEnv::~TempEnv() {
  for (auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void TempEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first call for a name saves its value. Setting HOME twice must still restore the
  // value from before the first.
  if (!saved_.contains(name)) {
    const char* old = getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  // A bare file name has no parent, so there is nothing to create.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace test
