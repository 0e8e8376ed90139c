/*
 * Keeps a process-wide stop flag and its reason: a request writes the reason under the lock before
 * it raises the flag, and the flag is polled without the lock.
 */
#include "session_stop.h"

#include <atomic>
#include <mutex>

namespace
{

std::atomic<bool> g_requested{false};
std::mutex g_reasonLock;
std::string g_reason;

} // namespace

void RequestSessionStop(const std::string &reason)
{
    {
        std::lock_guard<std::mutex> lock(g_reasonLock);
        if (!g_requested.load())
            g_reason = reason;
    }
    g_requested.store(true);
}

bool SessionStopRequested()
{
    return g_requested.load(std::memory_order_relaxed);
}

std::string SessionStopReason()
{
    std::lock_guard<std::mutex> lock(g_reasonLock);
    return g_reason;
}
