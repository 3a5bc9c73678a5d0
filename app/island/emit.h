#pragma once
// The one way other features reach the island page: an event with a JSON payload to the window
// labelled "island". A failed emit is logged by the shell, never reported to the caller.
#include <string_view>

#include "app/foundation/json.h"

void emit_island(std::string_view event, const Json& payload);
