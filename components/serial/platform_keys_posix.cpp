#include "platform_keys.h"

#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

static_assert(sizeof(termios) <= 64, "saved terminal settings do not fit");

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
    restore_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
}

ConsoleKeys::~ConsoleKeys() { RestoreTerminal(); }

void ConsoleKeys::RestoreTerminal()
{
    if (!restore_)
        return;
    termios t{};
    std::memcpy(&t, saved_, sizeof t);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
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
