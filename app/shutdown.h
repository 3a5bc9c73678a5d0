#pragma once
// The orderly shutdown: runs once on the main thread after the event loop ended (quit_app, the
// tray's "Quit", or any other end of the loop) and before the window shell goes, so that nothing
// the program started is left half-done. Each feature with something to finish adds its stop here.
void shutdown_app();
