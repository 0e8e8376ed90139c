/*
 * Runs the two operator steps on the serial port before a session: holding RTS at a level while
 * the target is powered on, and showing received bytes in hex. Both open the port, drop old key
 * presses, show a prompt, then loop until a key comes, and close the port on each way out after a
 * successful open. Text is flushed as it is printed, since prompts and bytes must show at once.
 */
#include "console_steps.h"

#include "error_codes.h"
#include "platform_console.h"
#include "platform_sleep.h"
#include "serial_link.h"
#include "target_types.h"

#include <cstdio>
#include <memory>

namespace
{

constexpr uint32_t kRtsPortBaud = 9600;
constexpr int kRtsStepMs = 100;
constexpr uint32_t kRtsStepsPerSecond = 10;
constexpr uint32_t kRtsCloseDelayMs = 10;
constexpr int kBusMonBytesPerLine = 26;
constexpr int kEscapeKey = 27;

void Print(const char *text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void SetLine(SerialSession &s, bool high)
{
    if (high) {
        Print("\nSet RTS");
        SIOAssertRts(s);
    } else {
        Print("\nClear RTS");
        SIOReleaseRts(s);
    }
}

// The console keeps its line as ever, ended; standard error gets the cause (on one terminal
// or file with the console, the cause alone).
void PrintOpenError(const SerialSession &s, const ProgramOptions &port)
{
    Print("Open serial port error!\n");
    std::fprintf(stderr, "%s%s\n", StreamsShareOneFile(stdout, stderr) ? "" : "Open serial port error!\n",
                 PortFailureLine(s.PortFailure, SessionPortLabel(port)).c_str());
    if (!s.PortFailure.Advice.empty())
        std::fprintf(stderr, "%s\n", s.PortFailure.Advice.c_str());
}

} // namespace

int RtsBootControl(const ProgramOptions &port, uint32_t mode, uint32_t level, ConsoleKeys &keys)
{
    auto s = std::make_unique<SerialSession>();
    if (!OpenSIOPort(*s, port, kRtsPortBaud)) {
        PrintOpenError(*s, port);
        return ZP4_EXIT_RTS_OPEN_FAILED;
    }
    // Stale key presses go before the prompt shows: a key pressed in answer to it must count.
    keys.DiscardKeys();
    Print("\nRTS boot control active:\n - Power on target\n - Press key to continue.\n");
    // Only mode 1 depends on a key to end; the timed modes run out by themselves and so go on
    // without a terminal.
    if (mode == 1 && !keys.IsTerminal()) {
        Print("\n### RtsBootCtrl=1 waits for a key press, but standard input is no terminal:"
              " no key can come ###\n");
        SIOClosed(*s);
        return ZP4_EXIT_TERMINATED_BY_USER;
    }
    const bool high = level != 0;
    SetLine(*s, high);
    // Mode 3 gives 30 steps of 100 ms. The 64-bit product keeps large modes from wrapping:
    // 500000000 * 10 does not fit in 32 bits. Mode 0 gives no steps, so the line is switched and
    // switched back at once.
    const uint64_t steps = static_cast<uint64_t>(mode) * kRtsStepsPerSecond;
    for (uint64_t step = 0; mode == 1 || step < steps; ++step) {
        if (keys.KeyHit(kRtsStepMs))
            break;
    }
    // Drops the key that ended the wait, so that a later step does not take it as its own answer.
    keys.DiscardKeys();
    SetLine(*s, !high);
    SleepMs(kRtsCloseDelayMs);
    SIOClosed(*s);
    return 0;
}

BusMonitorRate BusMonitorRateFor(uint32_t target, int32_t targetFreq)
{
    switch (targetFreq) {
    case 0:
        return {BootBaseBaud(target), nullptr};
    case 1:
        return {19200, "\nbaudrate=19200"};
    case 2:
        // Listens at 22321 although the line names 22222 (the boot download uses 22222).
        return {22321, "\nbaudrate=22222  (19200 * (24.000/20.736)"};
    case 3:
        return {11161, "\nbaudrate=11111  (9600 * (12.000/10.368)"};
    case 4:
        return {24074, "\nbaudrate=24074  (19200 * (26.000/20.736)"};
    default:
        return {9600, ""};
    }
}

int BusMonitor(const ProgramOptions &options, ConsoleKeys &keys)
{
    const BusMonitorRate rate = BusMonitorRateFor(options.Target, options.TargetFreq);
    if (rate.line == nullptr)
        std::printf("\nbaudrate=%d", static_cast<int>(rate.baud));
    else
        Print(rate.line);
    // The printf branch does not flush by itself, unlike Print.
    std::fflush(stdout);

    auto s = std::make_unique<SerialSession>();
    if (!OpenSIOPort(*s, options, rate.baud)) {
        PrintOpenError(*s, options);
        return ZP4_EXIT_BUSMON_OPEN_FAILED;
    }
    // Stale key presses go before the prompt shows: a key pressed in answer to it must count.
    keys.DiscardKeys();
    Print("\nBusmon:\nPress key to continue.\nPress ESC to stop program\n");
    if (!keys.IsTerminal()) {
        Print("\n### BusMon waits for a key press, but standard input is no terminal:"
              " no key can come ###\n");
        SIOClosed(*s);
        return ZP4_EXIT_TERMINATED_BY_USER;
    }
    int count = 0;
    while (!keys.KeyHit(0)) {
        uint8_t byte = 0;
        if (SIORead(*s, &byte, 1) == 1) {
            // The 26th byte blanks the line and becomes the first on the fresh one. The first line
            // therefore holds 25 bytes, later ones 26, which at three characters each fill the 78
            // columns being blanked.
            if (++count == kBusMonBytesPerLine) {
                count = 0;
                std::printf("\r%78s\r", "");
            }
            std::printf("%02X ", byte);
            std::fflush(stdout);
        }
        SIOYield(*s);
    }
    SIOClosed(*s);
    // KeyHit only reported the key; it is read here to tell Escape, which ends the program, from
    // any other key, which lets it go on.
    if (keys.ReadKey() == kEscapeKey) {
        Print("\n");
        return ZP4_EXIT_TERMINATED_BY_USER;
    }
    return 0;
}
