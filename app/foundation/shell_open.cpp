/*
 * Hands folders and addresses to desktop programs as detached processes, after checking each
 * input. The two address functions refuse other schemes, blanks and control characters, and they
 * log refusals as well as failed starts. The folder functions look at the path on disk first, and
 * open_folder_in_code falls back to open_in_explorer when the editor can't be started.
 */
#include "app/foundation/shell_open.h"

#include <algorithm>
#include <cctype>

#include "app/foundation/log.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace fs = std::filesystem;

namespace {

// Just the text is lowered, so prefix must be given in lower case. The cast to unsigned char keeps
// tolower defined for bytes above 0x7f.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char want, char got) { return std::tolower(static_cast<unsigned char>(got)) == want; });
}

}  // namespace

bool is_web_address(std::string_view url) {
  std::string_view rest;
  if (starts_with_nocase(url, "http://"))
    rest = url.substr(7);
  else if (starts_with_nocase(url, "https://"))
    rest = url.substr(8);
  else
    return false;
  if (rest.empty() || rest.front() == '/') return false;
  // Control characters and blanks have no place in an address; xdg-open would pass them on.
  return std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

bool open_folder_in_code(const std::optional<fs::path>& folder) {
  std::optional<fs::path> dir = folder;
  // An empty path counts as no folder, so the editor is started without an argument.
  if (dir && dir->empty()) dir.reset();
  std::error_code ec;
  // A relative path or one that is not an existing directory ends the call here, without the
  // fallback.
  if (dir && (!dir->is_absolute() || !fs::is_directory(*dir, ec))) return false;
  if (auto code = platform::find_on_path("code")) {
    platform::Command command{.program = *code};
    if (dir) command.args.push_back(dir->string());
    if (platform::spawn_detached(command)) return true;
  }
  // The fallback still ends in false: true means that the editor itself was started.
  if (dir) open_in_explorer(*dir);
  return false;
}

void open_in_explorer(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::absolute(path, ec);
  if (ec) return;
  const auto status = fs::status(target, ec);
  if (ec || !fs::exists(status)) return;
  // For a file its folder is opened instead: /a/b.txt becomes /a.
  if (!fs::is_directory(status)) target = target.parent_path();
  (void)platform::spawn_detached({.program = "xdg-open", .args = {target.string()}});
}

std::expected<void, std::string> shell_open_url(std::string_view url) {
  std::expected<void, std::string> result;
  if (!is_web_address(url))
    result = std::unexpected("only http and https addresses are opened");
  else
    result = platform::spawn_detached({.program = "xdg-open", .args = {std::string(url)}});
  if (!result) app_log("open_url: could not open " + std::string(url) + ": " + result.error());
  return result;
}

std::expected<void, std::string> shell_open_app_address(std::string_view address) {
  std::expected<void, std::string> result;
  // Case matters here, unlike for web addresses: "Mailto:" is refused.
  const bool scheme = address.starts_with("spotify:search:") || address.starts_with("mailto:");
  const bool printable =
      std::all_of(address.begin(), address.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7f;
      });
  if (!scheme || !printable)
    result = std::unexpected("only encoded spotify:search: and mailto: addresses are opened");
  else
    result = platform::spawn_detached({.program = "xdg-open", .args = {std::string(address)}});
  if (!result) app_log("open_url: could not open " + std::string(address) + ": " + result.error());
  return result;
}
