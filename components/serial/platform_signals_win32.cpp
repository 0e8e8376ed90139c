/*
 * Turns console events into a pending signal number, which Take hands out once.
 */
#include "platform_signals.h"

#include <atomic>
#include <csignal>
#include <windows.h>

namespace
{

// Atomic because Windows runs the handler on a thread of its own. A later event overwrites one not
// yet taken.
std::atomic<int> g_pending{0};

BOOL WINAPI OnConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
        g_pending = SIGINT;
        return TRUE;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        g_pending = SIGTERM;
        return TRUE;
    default:
        // Other events pass to the next handler.
        return FALSE;
    }
}

} // namespace

StopSignals::StopSignals()
{
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopSignals::~StopSignals()
{
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

int StopSignals::Take()
{
    return g_pending.exchange(0);
}

void IgnoreBrokenPipe()
{
    // Windows has no SIGPIPE: a write to a closed pipe fails.
}
