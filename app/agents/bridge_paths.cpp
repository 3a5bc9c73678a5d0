/*
 * Finds the bridge folder and the Node.js program by trying sources in a fixed order, with a
 * non-blank user setting first. Nothing found is an empty optional, not an error. Paths taken from
 * settings are returned unchecked; check_bridge_file in claude_accounts.cpp tests them before they
 * enter a command.
 */
#include "app/agents/bridge_paths.h"

#include <unistd.h>

#include <system_error>

#include "app/foundation/paths.h"
#include "app/foundation/settings.h"
#include "platform/env.h"
#include "platform/shell.h"

namespace fs = std::filesystem;

namespace {

// Text of nothing but blanks becomes empty, which the callers treat as a setting that was not
// made.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool is_file(const fs::path& p) {
  // The error_code overload makes an unreadable path count as no file instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> resource_path(const std::string& relative) {
  std::error_code ec;
  // The link names the running executable, so the result does not depend on the working directory.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  fs::path candidate = exe.parent_path() / relative;
  if (!fs::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

fs::path installed_node_exe() { return local_data_dir() / "bin" / (std::string("node") + platform::kExeSuffix); }

std::optional<fs::path> bridge_folder(const Settings& settings) {
  if (std::string dir = trimmed(settings.ponteDir); !dir.empty()) return fs::path(dir);
  if (auto script = resource_path("ponte/ponte.js")) return script->parent_path();
  return std::nullopt;
}

std::optional<fs::path> node_exe_path(const Settings& settings) {
  if (std::string node = trimmed(settings.nodePath); !node.empty()) return fs::path(node);
  if (auto shipped = resource_path(std::string("node/node") + platform::kExeSuffix)) {
    fs::path installed = installed_node_exe();
    return is_file(installed) ? installed : *shipped;
  }
  if (auto found = platform::find_on_path("node")) return fs::path(*found);
  return std::nullopt;
}
