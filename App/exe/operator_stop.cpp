#include "operator_stop.h"

#include "session_stop.h"
#include "tick.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace
{

// A stopped session unwinds within its current step (the link fails at once); one that has
// not ended by then is left to the end of the program.
constexpr uint64_t kStopGraceMs = 10000;
constexpr int kEscapeKey = 27;

// "key 'x'", "key Escape", "key 0x03".
std::string KeyName(int key)
{
    char text[32];
    if (key == kEscapeKey)
        return "key Escape";
    if (key == ' ')
        return "key Space";
    if (key > ' ' && key < 0x7F)
        std::snprintf(text, sizeof text, "key '%c'", key);
    else
        std::snprintf(text, sizeof text, "key 0x%02X", key & 0xFF);
    return text;
}

} // namespace

OperatorStop::OperatorStop(ConsoleKeys &keys, bool keyStop) : keys_(keys), keyStop_(keyStop) {}

bool OperatorStop::Wait(int stepMs, bool resultKnown)
{
    const int sig = signals_.Take();
    if (sig != 0 && stopAt_ != 0)
        return false; // a second signal: the operator does not wait any longer
    if (sig != 0) {
        RequestSessionStop(sig == SIGINT ? "Terminated by user (SIGINT)"
                                         : std::string("Terminated by signal ") + StopSignalName(sig));
        stopAt_ = TickMs();
        return true;
    }
    if (stopAt_ != 0 && TickMs() - stopAt_ > kStopGraceMs)
        return false;
    if (!keys_.KeyHit(stepMs))
        return true;
    const int key = keys_.ReadKey();
    if (!keyStop_)
        return true;
    if (resultKnown)
        return false; // the sessions have their results: the key only ends the wait, as ever
    if (stopAt_ == 0) {
        RequestSessionStop("Terminated by user: " + KeyName(key) + " pressed");
        stopAt_ = TickMs();
    }
    return true;
}
