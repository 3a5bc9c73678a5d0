#pragma once
// How WebKit's helper processes start: the web process that runs the pages and the network
// process load the same ~170 libraries as this program, and at each start the dynamic loader
// resolves every symbol reference by trying the loaded libraries in load order. A third of all
// those lookups are for the ~31,000 symbols of one library WebKit links, flite's voice
// cmu_time_awb, which sits some 60 libraries deep in a helper's order. Loaded first (LD_PRELOAD),
// the voice ends each of those lookups at once, and the loader's work at a helper's start falls by
// about a third: the web process, on the island's road to its first frame, is up sooner.
//
// Our own small library goes with it (platform/helper_pages.h): in the network process, which runs
// none of our code otherwise, it hands back the file pages that process touched only while
// starting, on nubix's word once the start is over (webkit::release_helper_pages), as the web
// extension does in the web process.
namespace platform {

// Call at the program's start, before it has threads or children of its own (the window shell's
// library defines it). The helpers that the shell's first view starts get the voice first; once
// that view's page starts loading (or its web process ends) the variable is gone from this
// process's environment again, so no later child of the program inherits it. Nothing changes when
// LD_PRELOAD is already set (the user's choice stands); a WebKit built without flite gets our
// library alone. The socket our library connects to is made here too.
void prepare_web_helpers();

}  // namespace platform
