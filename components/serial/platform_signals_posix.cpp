#include "platform_signals.h"

#include <csignal>
#include <ctime>
#include <pthread.h>

namespace
{

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

sigset_t g_previous;

} // namespace

StopSignals::StopSignals()
{
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, &g_previous);
}

StopSignals::~StopSignals()
{
    // A signal that came after the last look is taken here: letting it through now would
    // kill a program that has already ended its session.
    while (Take() != 0) {
    }
    pthread_sigmask(SIG_SETMASK, &g_previous, nullptr);
}

int StopSignals::Take()
{
    const sigset_t set = StopSet();
    const timespec now{0, 0};
    const int sig = sigtimedwait(&set, nullptr, &now);
    return sig > 0 ? sig : 0;
}

void IgnoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}
