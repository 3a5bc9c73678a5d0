#include "platform/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/env.h"
#include "platform/read_file.h"
#include "platform/save_file.h"

namespace platform {
namespace {

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

std::filesystem::path autostart_dir() {
  if (auto config = env_var("XDG_CONFIG_HOME")) return std::filesystem::path(*config) / "autostart";
  return std::filesystem::path(home_base_dir().value_or(".")) / ".config" / "autostart";
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Written whole through a flushed temporary sibling renamed over the target (platform/save_file.h).
std::expected<void, std::string> write_whole(const std::filesystem::path& target, const std::string& content) {
  return replace_file(target, content, 0644, Durability::on_disk);
}

// A value of type string: "\" and line breaks need escapes in the file.
std::string escape_string_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path autostart_file(std::string_view id) { return autostart_dir() / (std::string(id) + ".desktop"); }

std::string desktop_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escape_string_value(quoted);
}

std::expected<bool, std::string> autostart_enabled(std::string_view id) {
  const auto path = autostart_file(id);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return false;
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(path.string() + ": not a file");
  // Not waited for (a FIFO put there between the look and the open) and a desktop entry's size.
  auto text = read_regular_file(path, 1 << 20);
  if (!text) return std::unexpected(path.string() + ": " + text.error().error);
  std::istringstream in(*text);
  bool in_main_group = false;
  bool enabled = true;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.front() == '[') {
      in_main_group = t == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(std::string_view(t).substr(0, eq));
    const std::string value = trim(std::string_view(t).substr(eq + 1));
    if (key == "Hidden" && value == "true") enabled = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") enabled = false;
  }
  return enabled;
}

std::expected<void, std::string> enable_autostart(std::string_view id, std::string_view name,
                                                  const std::filesystem::path& program) {
  const auto dir = autostart_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << escape_string_value(name) << "\n"
        << "Exec=" << desktop_exec_argument(program.string()) << " --autostart\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  return write_whole(autostart_file(id), entry.str());
}

std::expected<bool, std::string> remove_autostart(std::string_view id) {
  const auto path = autostart_file(id);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(os_error_text(errno));
}

std::expected<std::filesystem::path, std::string> running_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("/proc/self/exe: " + ec.message());
  return path;
}

}  // namespace platform
