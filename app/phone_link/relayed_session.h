#pragma once
// The session task of a phone carried by the relay: the same protocol task and writer loop as a
// LAN session, over one end of an in-memory duplex stream instead of TLS. The relay loop holds the
// other end; it decrypts the phone's frames into it and seals every line it reads from it. At the
// end the sending side is closed, which the relay loop reads as the end of the session's output.
#include <memory>

#include "app/phone_link/admission.h"
#include "app/phone_link/duplex_stream.h"
#include "app/phone_link/server.h"

// Starts the session on the end's executor. Aborting the task ends the protocol task and drops the
// end (both directions).
std::shared_ptr<AbortableTask> run_relayed_session(std::shared_ptr<AdmissionTicket> ticket,
                                                   std::unique_ptr<DuplexEnd> stream,
                                                   std::shared_ptr<ServerContext> context);
