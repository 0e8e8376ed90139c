#include "platform_keys.h"

#include <csignal>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

static_assert(sizeof(termios) <= 64, "saved terminal settings do not fit");

namespace
{

// A Ctrl-C (or kill) while the terminal is in key mode must not leave the operator's shell
// without echo: the handler puts the settings back, then dies of the signal as before.
const int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
termios g_restoreOnSignal;
struct sigaction g_previous[sizeof kRestoreSignals / sizeof kRestoreSignals[0]];

void RestoreAndRaise(int sig)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &g_restoreOnSignal);
    signal(sig, SIG_DFL);
    raise(sig);
}

void ArmSignals(const termios &saved)
{
    g_restoreOnSignal = saved;
    struct sigaction sa {
    };
    sa.sa_handler = RestoreAndRaise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i)
        sigaction(kRestoreSignals[i], &sa, &g_previous[i]);
}

void DisarmSignals()
{
    for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i)
        sigaction(kRestoreSignals[i], &g_previous[i], nullptr);
}

} // namespace

ConsoleKeys::ConsoleKeys()
{
    terminal_ = isatty(STDIN_FILENO) == 1;
    if (!terminal_)
        return;
    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) != 0) {
        terminal_ = false;
        return;
    }
    std::memcpy(saved_, &t, sizeof t);
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    termios saved{};
    std::memcpy(&saved, saved_, sizeof saved);
    ArmSignals(saved);
    restore_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    if (!restore_)
        DisarmSignals();
}

ConsoleKeys::~ConsoleKeys()
{
    RestoreTerminal();
}

void ConsoleKeys::RestoreTerminal()
{
    if (!restore_)
        return;
    termios t{};
    std::memcpy(&t, saved_, sizeof t);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    DisarmSignals();
    restore_ = false;
}

bool ConsoleKeys::KeyHit(int waitMs)
{
    if (!terminal_) {
        poll(nullptr, 0, waitMs < 0 ? 0 : waitMs); // keeps the wait's length: no key comes
        return false;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, waitMs < 0 ? 0 : waitMs) == 1 && (p.revents & POLLIN);
}

int ConsoleKeys::ReadKey()
{
    if (!terminal_ || !KeyHit(0))
        return -1;
    unsigned char c = 0;
    return read(STDIN_FILENO, &c, 1) == 1 ? c : -1;
}

void ConsoleKeys::DiscardKeys()
{
    // Bounded: a terminal cannot queue more than its input buffer.
    for (int i = 0; i < 4096 && ReadKey() >= 0; ++i) {
    }
}
