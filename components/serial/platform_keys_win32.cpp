// Console keys on Windows: the C runtime's key test and key read.
#include "platform_keys.h"

#include <conio.h>
#include <windows.h>

namespace
{
constexpr int kKeyPollMs = 10;
} // namespace

ConsoleKeys::ConsoleKeys()
{
    // Only a real console delivers key presses; a pipe or file on standard input never does.
    DWORD mode = 0;
    terminal_ = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

ConsoleKeys::~ConsoleKeys() = default;

bool ConsoleKeys::KeyHit(int waitMs)
{
    if (waitMs < 0)
        waitMs = 0;
    for (;;) {
        if (terminal_ && _kbhit())
            return true;
        if (waitMs <= 0)
            return false;
        const int step = waitMs < kKeyPollMs ? waitMs : kKeyPollMs;
        Sleep(static_cast<DWORD>(step));
        waitMs -= step;
    }
}

int ConsoleKeys::ReadKey()
{
    if (!terminal_ || !_kbhit())
        return -1;
    return _getch() & 0xFF;
}

void ConsoleKeys::DiscardKeys()
{
    for (int i = 0; i < 4096 && ReadKey() >= 0; ++i) {
    }
}

// The console keeps its own mode; nothing was changed that needs giving back.
void ConsoleKeys::RestoreTerminal() {}
