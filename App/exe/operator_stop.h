#pragma once
// The operator's stop while sessions run: a key or a signal asks the sessions to stop.

#include "platform_keys.h"
#include "platform_signals.h"

#include <cstdint>

// Watches the operator while sessions run. From its construction on (before the sessions'
// threads start) SIGINT and SIGTERM ask the sessions to stop instead of killing the program,
// and so does a key press while a result is still missing (unless keyStop is false: keys
// are then read and dropped, so a barcode scanner on the keyboard neither stops the run nor
// leaves its text for the shell); the sessions then end cleanly with 1006.
class OperatorStop
{
  public:
    OperatorStop(ConsoleKeys &keys, bool keyStop);
    // Looks for a signal or a key, waiting at most stepMs. False when the wait must end now:
    // a key once every result is known, a second signal, or sessions that have not ended
    // 10 s after the stop request.
    bool Wait(int stepMs, bool resultKnown);

  private:
    ConsoleKeys &keys_;
    bool keyStop_;
    StopSignals signals_;
    uint64_t stopAt_ = 0; // tick of the stop request; 0: none yet
};
