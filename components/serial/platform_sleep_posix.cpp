/*
 * Sleeps the whole time asked for, going on with the remainder after a signal interrupts
 * nanosleep.
 */
#include "platform_sleep.h"

#include <cerrno>
#include <time.h>

void SleepMs(uint32_t ms)
{
    timespec left{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
