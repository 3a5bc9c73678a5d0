#pragma once
// The start-up housekeeping that the setup step runs once per start, on the main thread: the
// shipped programs copied into the local product folder's bin folder (where the agents' hook
// entries and the bridge point), the bridge's waiter put back into Claude Code accounts that lost
// it, leftover update folders cleared, and the start-at-login entry written again. None of them
// fails the start: each reports in the application log or stays silent.
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

struct Settings;

// Where the hook program may ship, in the order they are tried: the resource folder (the
// executable's own folder here), then the hook program's place in the build tree beside the
// program's ("../hook"). Empty without a known executable folder.
std::vector<std::filesystem::path> hook_program_candidates(const std::optional<std::filesystem::path>& exe_dir);
// The running program's folder.
std::optional<std::filesystem::path> executable_dir();

// Copies the first candidate that exists to hook_exe_path(); logs when none exists or the copy
// failed. No further candidate is tried after the first existing one.
void install_hook_program(const std::vector<std::filesystem::path>& candidates);
void install_hook_program();
// Copies the shipped Node.js runtime ("node/node" beside the program) to installed_node_exe().
void install_node_runtime();

// For every Claude Code account, completes an installation of ours that lost the bridge's waiter
// or the phone upload folders. Only when the settings give a bridge command; an account without
// any of our entries is never touched.
void check_phone_waiter(const Settings& startup);

// Removes the folders whose names begin with "nubix-update-" from the temporary folder `temp`
// (the system's one by default).
void remove_update_leftovers(const std::filesystem::path& temp);
void remove_update_leftovers();

// How long a save's temporary file must have been left alone before a start may remove it.
inline constexpr std::chrono::minutes kSaveLeftoverAge{10};

// Removes the temporary files our atomic saves leave when a process dies between writing
// "<name>.bravik-<pid>" and moving it into place: in `folders` (not below them), only names of
// that pattern, only when no process <pid> is there (our own saves in progress are kept) and the
// file was last written kSaveLeftoverAge ago or more. Returns what was removed.
std::vector<std::filesystem::path> remove_save_leftovers(const std::vector<std::filesystem::path>& folders);
// The same for the two product folders, the Flow folder and every note's folder; what was removed
// is logged in one line.
void remove_save_leftovers();

// Writes the start-at-login entry again for the running program; an error is ignored.
void refresh_login_entry();
