#pragma once
// Claude Code's status line (".claude" account only): installing makes it run the hook program with
// "--statusline", which forwards the plan usage to the island and then runs the user's previous
// status-line command, saved beforehand in statusline-previous.json beside the hook program;
// restoring puts that previous command back. Both directions go through the configuration-file
// editor as a preview the page reviews and an apply that takes the preview's fingerprint.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/config_file.h"
#include "app/foundation/json.h"

// The folder of hook_exe_path() joined with "statusline-previous.json".
std::filesystem::path statusline_previous_path();

// The saved previous "statusLine" value when the file holds a JSON object; nothing for a missing
// or unreadable file, invalid JSON or any other value.
std::optional<Json> read_previous_status_line();

// settings.json text (nullopt: no file) to its installed or restored form. Installing keeps every
// other key of an existing "statusLine" object (and its "type"), and only sets "command".
// Restoring replaces this program's "statusLine" in place by `previous`, or removes it (the root's
// last key takes its place); a foreign or missing "statusLine" is left alone and nothing is
// written. old_side is the file as read, re-printed as two-space JSON ("" for no file).
std::expected<EditOutcome, std::string> status_line_transform(const std::optional<std::string>& current, bool install,
                                                              const std::optional<Json>& previous);

// The one edit of claude_settings_path() whose transform is status_line_transform.
std::vector<FileEdit> status_line_edit(bool install, std::optional<Json> previous);

// Writes the reviewed edit. Installing over a foreign status line first saves it (pretty JSON, no
// trailing newline) to statusline-previous.json, and deletes that copy again when the commit
// fails; a successful restore deletes it. Returns the first backup made, or "" when none was.
std::expected<std::string, std::string> apply_status_line(bool install, std::string_view fingerprint);

// Page command status_line_preview: {"diff", "backup", "settingsPath", "fingerprint"}.
std::expected<Json, std::string> status_line_preview(bool install);
// Page command status_line_apply: the backup path text. After a successful apply the settings
// record's planRelayInstalled follows `install` (and a restore switches showPlanInDodad off).
std::expected<Json, std::string> status_line_apply(bool install, std::string_view fingerprint);
