/*
 * Lists the Claude Code account folders in a home directory, quotes paths for three shells, and
 * builds the hook commands from them. A command starts from the hook program's path, is quoted by
 * quote_path and gets its arguments appended; the bridge's waiter command is added only after its
 * script and Node.js have both passed check_bridge_file. A failed bridge check becomes text in the
 * result, so the relay command is available either way.
 */
#include "app/agents/claude_accounts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/agents/bridge_paths.h"
#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/settings.h"
#include "app/foundation/translate.h"
#include "platform/env.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNumberedPrefix = ".claude-";

bool is_valid_utf8(std::string_view bytes) { return platform::utf8_lossy(bytes) == bytes; }

// Sorts the plain folder first, the numbered ones in the middle and the chat folder last. It
// expects names that passed is_account_folder_name, since everything else lands in the middle.
int account_group(std::string_view name) {
  if (name == ".claude") return 0;
  if (name == ".claude-chat") return 2;
  return 1;
}

// Drops the prefix and the leading zeros: ".claude-007" gives "7", and ".claude-0" gives an empty
// text, which sorts before every other number.
std::string_view number_part(std::string_view name) {
  std::string_view rest = name.starts_with(kNumberedPrefix) ? name.substr(kNumberedPrefix.size()) : name;
  const size_t first = rest.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view{} : rest.substr(first);
}

// The search goes on behind the inserted text. Without that, doubling a quote would find its own
// output again and never end. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

bool is_account_folder_name(std::string_view name) {
  if (name == ".claude" || name == ".claude-chat") return true;
  // The size test is needed because all_of is true for an empty range, so a bare ".claude-" would
  // otherwise pass as numbered.
  if (!name.starts_with(kNumberedPrefix) || name.size() == kNumberedPrefix.size()) return false;
  return std::all_of(name.begin() + kNumberedPrefix.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Compares numbers as text, so a long run of digits cannot overflow. With leading zeros gone, the
// shorter number is the smaller: "9" comes before "10" because 1 < 2, and equal lengths compare
// digit by digit. ".claude-07" and ".claude-7" tie on both, so the full names decide and
// ".claude-07" comes first.
std::strong_ordering compare_account_dirs(std::string_view a, std::string_view b) {
  if (auto by_group = account_group(a) <=> account_group(b); by_group != 0) return by_group;
  const std::string_view na = number_part(a), nb = number_part(b);
  if (auto by_length = na.size() <=> nb.size(); by_length != 0) return by_length;
  if (auto by_bytes = na.compare(nb) <=> 0; by_bytes != 0) return by_bytes;
  return a.compare(b) <=> 0;
}

std::expected<AccountListing, std::string> list_claude_accounts(const fs::path& home) {
  DIR* dir = ::opendir(home.c_str());
  if (!dir)
    return std::unexpected(translate("Can't list the Claude Code accounts in {home}: {error}",
                                     {{"home", home.string()}, {"error", std::strerror(errno)}}));
  AccountListing listing;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      // An error ends the listing here, but the accounts gathered so far are still returned.
      if (errno != 0) app_log("Skipping an entry of " + home.string() + ": " + std::strerror(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (!is_valid_utf8(name) || !is_account_folder_name(name)) continue;
    struct stat st{};
    const fs::path full = home / std::string(name);
    // stat follows symbolic links, so a link to a folder counts as an account. A name that cannot
    // be examined is reported in `unreadable` instead of failing the whole listing.
    if (::stat(full.c_str(), &st) != 0) {
      app_log("Skipping account " + std::string(name) + ": " + std::strerror(errno));
      listing.unreadable.emplace_back(name);
      continue;
    }
    if (S_ISDIR(st.st_mode)) listing.accounts.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives no useful order, so the accounts are sorted here.
  std::stable_sort(listing.accounts.begin(), listing.accounts.end(),
                   [](const std::string& a, const std::string& b) { return compare_account_dirs(a, b) < 0; });
  return listing;
}

fs::path account_settings_path(const fs::path& home, std::string_view account) {
  return home / std::string(account) / "settings.json";
}

fs::path claude_settings_path() { return account_settings_path(home_dir(), ".claude"); }

fs::path hook_exe_path() { return local_data_dir() / "bin" / (std::string("nubix-hook") + platform::kExeSuffix); }

// Escapes the inside of a double-quoted bash text and leaves the surrounding quotes to the caller:
// a$b becomes a\$b.
std::string bash_double_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string windows_path_forward(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  // The longer prefix must be tested first, because the shorter one matches it too.
  // \\?\UNC\srv\share becomes //srv/share, and \\?\C:\x becomes C:/x.
  if (text.starts_with("//?/UNC/")) return "//" + text.substr(8);
  if (text.starts_with("//?/")) return text.substr(4);
  return text;
}

std::string quote_path(ShellStyle style, std::string_view path) {
  switch (style) {
    case ShellStyle::bash:
      // On Linux a backslash is an ordinary file-name character, so the path stays as it is and
      // only what bash expands inside double quotes is escaped.
      return "\"" + bash_double_quoted(path) + "\"";
    case ShellStyle::powershell:
      // PowerShell would treat a quoted path alone as a string value; the & makes it run. Inside
      // single quotes a quote is written twice, so it's becomes it''s.
      return "& '" + replace_all(std::string(path), "'", "''") + "'";
    case ShellStyle::cmd: {
      // Only a non-empty path made up entirely of these characters stays unquoted; one space, as
      // in C:\my app, is enough to bring the quotes in.
      const bool bare = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == ':' || c == '\\' || c == '_';
      });
      return bare ? std::string(path) : "\"" + std::string(path) + "\"";
    }
  }
  return std::string(path);
}

std::string quote_hook_command(ShellStyle style, std::string_view args) {
  return quote_path(style, hook_exe_path().string()) + " " + std::string(args);
}

std::string hook_command_line(std::string_view args) { return quote_hook_command(ShellStyle::bash, args); }

std::string hook_program_command() {
  std::string line = hook_command_line("");
  // The empty argument text leaves the separating space at the end. The path itself cannot be
  // shortened, as it ends in a double quote.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  return line;
}

Json hook_commands_json(const HookCommands& commands) {
  Json out = Json::object();
  out["relay"] = commands.relay;
  out["waiter"] = text_or_null(commands.waiter);
  out["error"] = text_or_null(commands.error);
  return out;
}

std::expected<fs::path, std::string> check_bridge_file(const fs::path& path, std::string_view label) {
  // Takes the error number as a parameter because it comes from two places: errno after stat, and
  // the error_code after canonical.
  const auto cannot_open = [&](int err) {
    return translate("Bridge disabled: can't open {program} at {path} ({error}).",
                     {{"program", label}, {"path", path.string()}, {"error", std::strerror(err)}});
  };
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(cannot_open(errno));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(translate("Bridge disabled: {path} is not a file.", {{"path", path.string()}}));
  std::error_code ec;
  // Resolves links and relative parts, so the command built from the result does not depend on the
  // directory it is run in.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(cannot_open(ec.value()));
  return canonical;
}

std::string bridge_path_text(const fs::path& canonical) {
  return "\"" + bash_double_quoted(canonical.string()) + "\"";
}

// At most one of `waiter` and `error` gets filled. Without a bridge folder both stay empty, since
// having no bridge is not a failure. The script is checked before Node.js, so when both are
// missing the message names hook.js.
HookCommands hook_commands_with(const std::optional<fs::path>& bridge_folder,
                                const std::optional<fs::path>& node) {
  HookCommands out{.relay = hook_program_command()};
  if (!bridge_folder) return out;
  auto script = check_bridge_file(*bridge_folder / "hook.js", "hook.js");
  if (!script) {
    out.error = script.error();
    return out;
  }
  if (!node) {
    out.error = translate("Bridge disabled: node was not found on PATH.");
    return out;
  }
  auto node_path = check_bridge_file(*node, "Node");
  if (!node_path) {
    out.error = node_path.error();
    return out;
  }
  // Both paths are quoted separately, giving for example "/opt/node" "/opt/ponte/hook.js"
  // EsperarRecado.
  out.waiter = bridge_path_text(*node_path) + " " + bridge_path_text(*script) + " EsperarRecado";
  return out;
}

HookCommands hook_commands(const Settings& settings) {
  const auto folder = bridge_folder(settings);
  // Without a folder the search for Node.js is skipped, as its result would not be used.
  if (!folder) return hook_commands_with(std::nullopt, std::nullopt);
  return hook_commands_with(folder, node_exe_path(settings));
}
