/*
 * Takes the 64-bit system uptime, which avoids the 32-bit counter's 49.7-day wrap.
 */
#include "tick.h"

#include <windows.h>

uint64_t TickMs()
{
    return GetTickCount64();
}
