#pragma once
// Millisecond tick counter of ZP4 (monotonic, never jumps with the wall clock). Every wait
// and every time stamp of the session log is measured on it.

#include <cstdint>

uint64_t TickMs();
