/*
 * Keeps the process's single boot lock and polls its owner until nobody or the caller's own
 * session holds it.
 */
#include "boot_lock.h"

#include "platform_sleep.h"

BootLock &ProcessBootLock()
{
    static BootLock lock;
    return lock;
}

void WaitForBootLock(uint32_t sessionId)
{
    BootLock &lock = ProcessBootLock();
    for (;;) {
        const uint32_t owner = lock.Owner.load();
        if (owner == 0 || owner == sessionId)
            return;
        SleepMs(kBootLockPollMs);
    }
}
