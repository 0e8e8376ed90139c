#pragma once
// Millisecond tick counter of ZP4 (monotonic, never jumps with the wall clock), and the clock
// a session reads it through. Every wait of a session and every time stamp of its log is
// measured on its clock.

#include <cstdint>

uint64_t TickMs();

// The time and the pauses of one session. Sessions use SystemClock(); the engine's tests give
// a session a clock of their own that moves on when the session pauses instead of sleeping.
class SessionClock
{
  public:
    virtual ~SessionClock() = default;
    virtual uint64_t NowMs() = 0;
    virtual void PauseMs(uint32_t ms) = 0;
};

// TickMs and SleepMs; it keeps no state, so every session may share it.
SessionClock &SystemClock();
