/*
 * Forwards each event and its payload to the island window alone.
 */
#include "app/island/emit.h"

#include "app/foundation/events.h"

void emit_island(std::string_view event, const Json& payload) { event_emitter()->emit_to("island", event, payload); }
