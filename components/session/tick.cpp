/*
 * Measures milliseconds on the standard steady clock and offers them to sessions through one
 * shared clock object, created on first use and kept until exit.
 */
#include "tick.h"

#include "platform_sleep.h"

#include <chrono>

namespace
{

class SteadyClock : public SessionClock
{
  public:
    uint64_t NowMs() override { return TickMs(); }
    void PauseMs(uint32_t ms) override { SleepMs(ms); }
};

} // namespace

uint64_t TickMs()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

SessionClock &SystemClock()
{
    static SteadyClock clock;
    return clock;
}
