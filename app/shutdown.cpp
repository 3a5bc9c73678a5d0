#include "app/shutdown.h"

#include "app/agents/recap_store.h"
#include "app/foundation/log.h"
#include "app/foundation/runtime.h"
#include "app/setup.h"

void shutdown_app() {
  // The bridge watcher (with its 12-second answer limit), the phone link, a running meeting
  // recording and the WhatsApp link stop here, in that order, as those features land.

  // No hook event is taken any more, and the island thread is done with the windows.
  stop_setup_services();
  // No hook event is still being counted and no command still runs when the recap is written.
  if (!async_runtime().stop(kBlockingTaskLimit))
    app_log("shutdown: a background task is still running; the program ends without waiting for it");
  // The weekly recap's last tallies reach recap.json.
  flush_recap();
}
