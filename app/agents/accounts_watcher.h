#pragma once
// Wires up Claude Code accounts added after the hooks were installed, when the user chose that
// (settings hooksNewAccounts). A background thread looks every ten minutes for accounts without any
// of this program's entries and installs into them without a review step.
#include <filesystem>
#include <memory>
#include <stop_token>

#include "app/foundation/config_file.h"

struct Settings;

// Wraps the install edit of settings_json_write: at the moment of each run (preview and commit)
// the file is checked again, and an account that meanwhile holds any own entry is left unchanged.
// `went_ahead` is set when the install ran.
FileEdit new_account_guard(const FileEdit& install_edit, std::shared_ptr<bool> went_ahead);

// Settles a never-decided hooksNewAccounts to `initial` (hooksInstalled at start-up).
void settle_hooks_new_accounts(bool initial);

// One pass over `home` with the given settings (under hooks_write_lock); logs what it did and
// refreshes hooksInstalled when it installed anywhere. Returns how many accounts it installed into.
int run_new_accounts_pass(const Settings& settings, const std::filesystem::path& home);

// The thread body: settle, then a pass right away and every 600 seconds, until stop is requested
// (a pass under way finishes first).
void watch_new_accounts(std::stop_token stop, bool initial);
