#pragma once
#include <expected>
// The updater's surface. Updates are switched off in this build: nothing is ever looked up,
// downloaded or installed; what exists is the status the pages ask for, the user's consent and
// reminder times in update.json, and fixed log lines where a check or an install would run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/foundation/json.h"

struct UpdatePrefs {
  std::optional<bool> consent;
  std::optional<uint64_t> last_check;
  std::optional<std::string> snoozed_version;
  std::optional<uint64_t> snoozed_at;
  std::optional<uint64_t> asked_at;
};

// The process-wide prefs, read from update.json at first use (unreadable: all null, silently).
UpdatePrefs update_prefs();
// Forgets the loaded record so the next use reads update.json again (tests).
void reset_update_state();

// UpdateStatus: {consent, current, latest, canInstall, phase, check, platform}.
Json build_update_status();

// The page commands.
Json update_status();
// Saves, refreshes, starts a check when allowed; a failed save is the answer and changes nothing.
std::expected<void, std::string> update_set_consent(bool allowed);
Json update_check();                    // runs the (skipped) check, then the status
std::expected<void, std::string> update_shown(const std::string& kind);
void update_show();
void update_later();
void update_dismiss();
void update_install();
void update_open_page();

// "update-status" to every window with the current status (the tray shows no version here).
void refresh_update_item();
// The body of every release check in this build: one log line.
void run_update_check();

// The tray's "update available" look: lighter pixels move towards the accent blue, brightest
// most; computed from the plain icon each time. RGBA bytes in, RGBA bytes out.
std::vector<uint8_t> tint_update_icon(const std::vector<uint8_t>& rgba);
