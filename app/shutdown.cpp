#include "app/shutdown.h"

#include "app/agents/recap_store.h"
#include "app/setup.h"

void shutdown_app() {
  // The bridge watcher (with its 12-second answer limit), the phone link, a running meeting
  // recording and the WhatsApp link stop here, in that order, as those features land.

  // No hook event is taken any more, and the island thread is done with the windows.
  stop_setup_services();
  // The weekly recap's last tallies reach recap.json.
  flush_recap();
}
