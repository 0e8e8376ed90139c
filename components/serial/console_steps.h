#pragma once
// The console steps that run on the main thread before a session starts: RTS boot control
// (hold the target's boot line through RTS while the operator powers it on) and the bus
// monitor (show in hex what the target sends after power-on). Each opens and closes the
// port itself (the one the options name). They return 0 to go on, or the exit code that ends
// the program; a port that does not open has its cause on standard error.

#include "platform_keys.h"
#include "program_options.h"

#include <cstdint>

// mode 1: wait for a key; mode n >= 2: a key or n seconds. level 0 releases RTS during the
// wait, any other level asserts it. Ends with 1004 when the port does not open, and with
// 1006 in mode 1 when no key can come (no terminal on standard input).
int RtsBootControl(const ProgramOptions &port, uint32_t mode, uint32_t level, ConsoleKeys &keys);

// Listens at the boot rate of the options' Target and TargetFreq until a key is pressed. Ends with 1005 when
// the port does not open, 1006 on Escape, and 1006 when no key can come (no terminal).
int BusMonitor(const ProgramOptions &options, ConsoleKeys &keys);

// The rate the bus monitor listens at, and the line it prints for it: nullptr prints
// "\nbaudrate=%d" with the rate, an empty text prints nothing.
struct BusMonitorRate {
    uint32_t baud;
    const char *line;
};
BusMonitorRate BusMonitorRateFor(uint32_t target, int32_t targetFreq);
