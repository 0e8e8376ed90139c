#pragma once
// The thread of one programming session: takes its copy of the options, opens the log and
// the port (after the boot lock), runs the session, reports its result and the accumulated
// times, and closes the port.

#include "platform_thread.h"
#include "program_options.h"

// Starts a session on its own thread with a copy of options (taken under the option lock,
// which the session thread releases once it has copied them). 0, or 38 / 40. The caller
// pauses once its sessions have started.
int StartSession(const ProgramOptions &options, ZpThread &thread);
