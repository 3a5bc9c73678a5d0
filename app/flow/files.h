#pragma once
// The Flow folder's files: read once at start-up, written whole after each change. A file that is
// missing gives its default silently; one that exists but cannot be used also gives its default,
// and its bytes are first kept beside it as "<name>.corrupt-<stamp>", so the next save does not
// destroy what the user had.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/foundation/json.h"

// local_data_dir() / "Flow". Not created here: the first save creates it.
std::filesystem::path flow_folder();

// Pretty-printed with two-space indentation.
std::string flow_file_text(const Json& value);

// Creates the folder (the user's alone), writes a new temporary file beside the file (the user's
// alone) and moves it over the file; a failure is logged as "flow: could not save {name}: {error}"
// and returned.
std::expected<void, std::string> save_flow_file(const std::filesystem::path& folder, std::string_view name,
                                                std::string_view text);

// The parsed file, or none when it is missing or cannot be used. A file whose bytes were read but
// refused by `parse` is kept as a "corrupt" copy and logged as "flow: {name} could not be read;
// kept as {copy}".
template <typename T>
using FlowParser = std::function<std::expected<T, std::string>(std::string_view)>;

// The most each file may hold: history.json grows with every dictation kept; the others are lists
// the user edits by hand, or a day-by-day tally.
inline constexpr size_t kMaxFlowHistoryBytes = 32 * 1024 * 1024;
inline constexpr size_t kMaxFlowFileBytes = 8 * 1024 * 1024;
size_t flow_file_limit(std::string_view name);

// The file's bytes; none when it is missing, cannot be read, is no regular file (logged, "flow:
// {name} is not a usable file; its default is used") or is past its limit (moved aside as a
// "corrupt" copy, logged).
std::optional<std::string> read_flow_bytes(const std::filesystem::path& folder, std::string_view name);
void keep_unreadable_flow_file(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

template <typename T>
std::optional<T> read_flow_file(const std::filesystem::path& folder, std::string_view name,
                                const FlowParser<T>& parse) {
  auto bytes = read_flow_bytes(folder, name);
  if (!bytes) return std::nullopt;
  auto value = parse(*bytes);
  if (value) return std::move(*value);
  keep_unreadable_flow_file(folder, name, *bytes);
  return std::nullopt;
}
