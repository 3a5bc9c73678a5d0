#pragma once
// The application shell's managed state `Shared` (registered as "shared"): the handle to the
// island window's state that command handlers, the setup step and the island thread share. The
// live settings record itself is reached through app/foundation/settings_live.h.
#include <memory>

#include "app/island/island.h"

struct Shared {
  std::shared_ptr<IslandShared> island = island_state().shared;
};
