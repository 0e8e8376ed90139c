/*
 * Pauses the calling thread for ms milliseconds with the system's Sleep.
 */
#include "platform_sleep.h"

#include <windows.h>

void SleepMs(uint32_t ms)
{
    Sleep(ms);
}
