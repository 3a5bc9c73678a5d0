#pragma once
// The records of the island's mirror commands (usage, recap, service cards) read from
// the page's JSON: what does not read is the problem text of the command layer's argument error.
#include <expected>
#include <string>
#include <vector>

#include "app/foundation/json.h"
#include "app/phone_link/island_mirror.h"

// An object {claude, codex}; either may be absent or null.
std::expected<UsageIn, std::string> read_usage_in(const Json& usage);
// An object; an empty one reads as a record that is no recap.
std::expected<RecapIn, std::string> read_recap_in(const Json& recap);
// An array of card objects, possibly empty.
std::expected<std::vector<ServiceIn>, std::string> read_services_in(const Json& services);
