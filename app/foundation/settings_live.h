#pragma once
// The live settings record: one per process, behind one lock, reached only through these
// functions. Every change is saved to settings.json and (but for the desktop pet's) announced to
// every window with "settings-changed", whose payload is the whole record.
//
// Lock order: the live record's lock, then the save lock inside save_settings_file. No function
// here calls back into caller code while holding the lock, except the change/build functions
// passed in, which must not call any function of this header.
#include <expected>
#include <functional>
#include <string>

#include "app/foundation/settings.h"

// Places the record loaded at start-up (load_settings_file) as the live record. Until then the live
// record is the default record.
void install_live_settings(Settings settings);

// An independent copy of the live record (the lock is held just for the copy).
Settings settings_snapshot();

// Sends "settings-changed" with the record's JSON object to every window through the installed
// event emitter. Called after the lock is released, never under it.
void emit_settings_changed(Settings snapshot);

// For features that change their own fields (hooks status, status-line relay, island side and
// place, phone-link switches): lock, change, save settings.json, copy, unlock, broadcast. The file
// therefore never lags behind the broadcast. When the save fails the change stays in memory and is
// still broadcast, and the save error is returned (it is never reported as success).
std::expected<Settings, std::string> change_own_settings(const std::function<void(Settings&)>& change);

// For the save_settings command: lock, replace the live record with build(live record), unlock;
// lock again, copy, unlock; save the copy outside the lock; apply(copy) (the command's follow-up
// steps); broadcast the copy last. build may note what changed against the old record it is given.
// A save error is returned after the broadcast; the new record stays live either way. Saves of
// concurrent calls are ordered: the file always ends with the newest record.
std::expected<Settings, std::string> replace_settings(const std::function<Settings(const Settings& live)>& build,
                                                      const std::function<void(const Settings& copy)>& apply = {});

// For the desktop pet's own desktopMochi changes: lock, change, copy, unlock, save the copy; no
// broadcast. Returns the save error when the file could not be written.
std::expected<void, std::string> change_settings_quietly(const std::function<void(Settings&)>& change);
