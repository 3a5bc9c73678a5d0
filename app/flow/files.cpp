/*
 * Saves and loads small files in one folder so that a bad file costs the user its default but not
 * its contents. Saving replaces the whole file; loading checks a size limit by name and gives the
 * bytes or nothing. Bytes that were read but that a parser refused come back to
 * keep_unreadable_flow_file, which stores them as a copy.
 */
#include "app/flow/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/foundation/log.h"
#include "app/foundation/paths.h"
#include "app/foundation/settings_file.h"
#include "platform/process.h"
#include "platform/read_file.h"
#include "platform/save_file.h"

namespace fs = std::filesystem;

fs::path flow_folder() { return local_data_dir() / "Flow"; }

std::string flow_file_text(const Json& value) { return value.dump(2); }

std::expected<void, std::string> save_flow_file(const fs::path& folder, std::string_view name, std::string_view text) {
  auto fail = [&](const std::string& error) -> std::expected<void, std::string> {
    app_log("flow: could not save " + std::string(name) + ": " + error);
    return std::unexpected(error);
  };
  // The folder comes first, since the file is replaced from inside it; if this fails, nothing is
  // written.
  if (std::error_code ec = platform::make_private_folder(folder)) return fail(ec.message());
  if (auto saved = platform::replace_file(folder / std::string(name), text, platform::kPrivateFileMode,
                                            platform::Durability::on_disk); !saved)
    return fail(saved.error());
  return {};
}

size_t flow_file_limit(std::string_view name) { return name == "history.json" ? kMaxFlowHistoryBytes : kMaxFlowFileBytes; }

std::optional<std::string> read_flow_bytes(const fs::path& folder, std::string_view name) {
  const fs::path path = folder / std::string(name);
  auto bytes = platform::read_regular_file(path, flow_file_limit(name));
  if (bytes) return std::move(*bytes);
  // A missing file and a failed read both end in the default without a log line here; the other
  // two faults are logged.
  switch (bytes.error().fault) {
    case platform::ReadFault::missing:
    case platform::ReadFault::failed:
      break;
    case platform::ReadFault::not_a_file:
      app_log("flow: " + std::string(name) + " is " + std::string(platform::kNotAUsableFile) + "; its default is used");
      break;
    case platform::ReadFault::too_large: {
      // Too large to copy, and maybe the user's own: moved aside so the next save does not destroy it.
      auto aside = set_file_aside(path, "corrupt");
      app_log("flow: " + std::string(name) + " is " + bytes.error().error + "; " +
              (aside ? "kept as " + aside->filename().string() : "could not be moved aside: " + aside.error()));
      break;
    }
  }
  return std::nullopt;
}

// The copy is made from the bytes already in memory, so it holds exactly what the parser refused,
// even if the file has changed since. A file of only spaces and line ends leaves no copy and no
// log line.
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
