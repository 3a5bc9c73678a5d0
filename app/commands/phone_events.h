#pragma once
// What a phone did, handed to the rest of the application the way a click on the island is: a
// decision or an answer replies to the waiting hook request and tells the island
// ("phone-link-decided") so it closes its card; a diff request goes to the island
// ("phone-link-getdiff"). Runs on the phone's session task, never under the hub's lock.
#include <memory>

#include "app/phone_link/hub.h"

std::shared_ptr<PhoneEvents> make_phone_events();
