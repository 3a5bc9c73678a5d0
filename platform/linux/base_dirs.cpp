// The base folders. Kept apart from the variable readers: the passwd lookup here needs NSS,
// which nubix-hook (linked statically, reading only variables) must not pull in.
#include <pwd.h>
#include <unistd.h>

#include "platform/env.h"

namespace platform {

namespace {
std::optional<std::string> unix_home() {
  if (auto home = env_var("HOME")) return home;
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::optional<std::string> windows_or_xdg(const char* windows_var, const char* xdg_var, const char* home_rel) {
  if (auto v = env_var(windows_var)) return v;
  if (auto v = env_var(xdg_var)) return v;
  if (auto home = unix_home()) return *home + "/" + home_rel;
  return std::nullopt;
}
}  // namespace

std::optional<std::string> roaming_base_dir() { return windows_or_xdg("APPDATA", "XDG_CONFIG_HOME", ".config"); }
std::optional<std::string> local_base_dir() { return windows_or_xdg("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share"); }

std::optional<std::string> home_base_dir() {
  if (auto v = env_var("USERPROFILE")) return v;
  return unix_home();
}

std::string temp_dir() { return env_var("TMPDIR").value_or("/tmp"); }

}  // namespace platform
