/*
 * Each product folder is its base folder plus one name, so with no base known data_dir and
 * local_data_dir are both ./Nubix, relative to the working directory.
 */
#include "app/foundation/paths.h"

#include "platform/env.h"

std::filesystem::path appdata_dir() { return platform::roaming_base_dir().value_or("."); }
std::filesystem::path data_dir() { return appdata_dir() / "Nubix"; }
std::filesystem::path local_appdata_dir() { return platform::local_base_dir().value_or("."); }
std::filesystem::path local_data_dir() { return local_appdata_dir() / "Nubix"; }
std::filesystem::path home_dir() { return platform::home_base_dir().value_or("."); }
