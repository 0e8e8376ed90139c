#pragma once
// SIGINT and SIGTERM (Ctrl-C, Ctrl-Break and closing the console on Windows) as requests
// that the main thread takes in its wait loop, instead of deaths of the process, so that a
// session can end cleanly. While an instance lives, the calling thread and every thread it
// starts have them held back. One instance at a time.

#include <csignal>

class StopSignals
{
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // The number of a stop signal that came (SIGINT or SIGTERM), or 0. Never waits.
    int Take();
};

// A write to a pipe whose reader has gone fails (EPIPE) instead of killing the process: the
// stream stops, the sessions go on.
void IgnoreBrokenPipe();

// "SIGINT", "SIGTERM", or "another signal".
inline const char *StopSignalName(int sig)
{
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "another signal";
}
