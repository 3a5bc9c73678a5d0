#include "app/flow/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/settings_file.h"
#include "platform/process.h"
#include "platform/save_file.h"

namespace fs = std::filesystem;

fs::path flow_folder() { return local_data_dir() / "Flow"; }

std::string flow_file_text(const Json& value) { return value.dump(2); }

std::expected<void, std::string> save_flow_file(const fs::path& folder, std::string_view name, std::string_view text) {
  auto fail = [&](const std::string& error) -> std::expected<void, std::string> {
    app_log("flow: could not save " + std::string(name) + ": " + error);
    return std::unexpected(error);
  };
  if (std::error_code ec = platform::make_private_folder(folder)) return fail(ec.message());
  if (auto saved = platform::replace_file(folder / std::string(name), text, platform::kPrivateFileMode); !saved)
    return fail(saved.error());
  return {};
}

std::optional<std::string> read_flow_bytes(const fs::path& folder, std::string_view name) {
  platform::UniqueFd fd(::open((folder / std::string(name)).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  auto bytes = platform::read_to_end(fd.get());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void keep_unreadable_flow_file(const fs::path& folder, std::string_view name, std::string_view bytes) {
  // An empty or blank file holds nothing worth keeping.
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  auto copy = keep_file_copy(folder / std::string(name), "corrupt", bytes);
  if (!copy) {
    app_log("flow: " + std::string(name) + " could not be read; no copy kept: " + copy.error());
    return;
  }
  app_log("flow: " + std::string(name) + " could not be read; kept as " + copy->filename().string());
}
