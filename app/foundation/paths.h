#pragma once
// The product folders. Computed anew on every call from the environment (see platform/env.h);
// nothing is cached and nothing is created here: callers create what they write into.
// When no base folder is known at all, "." stands in, as on Windows with the variable unset.
#include <filesystem>

std::filesystem::path appdata_dir();        // roaming base (APPDATA or ~/.config)
std::filesystem::path data_dir();           // appdata_dir() / "Nubix"
std::filesystem::path local_appdata_dir();  // local base (LOCALAPPDATA or ~/.local/share)
std::filesystem::path local_data_dir();     // local_appdata_dir() / "Nubix"
std::filesystem::path home_dir();           // USERPROFILE or HOME
