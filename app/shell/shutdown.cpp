#include "app/shell/shutdown.h"

#include "app/agents/recap_store.h"
#include "app/bridge/supervisor.h"
#include "app/shell/dispatcher.h"
#include "app/foundation/log.h"
#include "app/foundation/runtime.h"
#include "app/notes/recording.h"
#include "app/phone_link/phone_link.h"
#include "app/shell/setup.h"
#include "app/whatsapp/link.h"

void shutdown_app() {
  // The bridge watcher ends the program's own bridge and its tunnel (an adopted bridge stays up).
  stop_bridge_supervisor(std::chrono::seconds(12));
  // Every phone is told the link was turned off while the runtime still writes to it.
  if (auto link = dispatcher().states()->get<PhoneLink>("link")) stop_phone_link(*link);
  // A running meeting recording is closed: its tracks get their final headers and the note is left
  // "processing" for the next start.
  finish_recording_at_exit(*dispatcher().states());
  // The WhatsApp link ends and the gateway program this instance started is stopped, synchronously.
  whatsapp_exit_steps();

  // No hook event is taken any more, and the island thread is done with the windows.
  stop_setup_services();
  // No hook event is still being counted and no command still runs when the recap is written.
  if (!async_runtime().stop(kBlockingTaskLimit))
    app_log("shutdown: a background task is still running; the program ends without waiting for it");
  // The weekly recap's last tallies reach recap.json.
  flush_recap();
}
