#pragma once
// Handing folders and addresses to desktop programs: VS Code, the file manager and the browser,
// through xdg-open where Windows used Explorer and the shell's URL handler. Nothing here waits for
// the program it starts, and no argument passes through a shell. Stateless; any thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Opens VS Code ("code" on PATH) on the folder, or with no folder. A folder that is not absolute or
// not an existing folder opens nothing and gives false. When VS Code is missing or does not start,
// the folder is shown in the file manager instead and the result is false.
bool open_folder_in_code(const std::optional<std::filesystem::path>& folder);

// Shows a folder in the file manager; for a file, the folder that holds it (files are never opened
// with their associated program). A path that does not exist, or a failed start, is ignored.
void open_in_explorer(const std::filesystem::path& path);

// Opens an http or https address in the user's browser. Any other address (file:, javascript:,
// custom schemes, a bare path) is refused whoever asks. A refusal or a failed start is logged
// "open_url: could not open {url}: {error}" and returned.
std::expected<void, std::string> shell_open_url(std::string_view url);

// Opens a Spotify search ("spotify:search:…") or an e-mail draft ("mailto:…") with the desktop's
// handler for the scheme. The caller builds the address with every outside byte percent-encoded
// (letters beyond ASCII may stay, as UTF-8): any other scheme, a blank or a control character is
// refused. Refusals and failed starts are logged and returned as shell_open_url's are.
std::expected<void, std::string> shell_open_app_address(std::string_view address);

// True for an address that begins with "http://" or "https://" (scheme in any case) and has a host part.
bool is_web_address(std::string_view url);
