#include "serial_link.h"

#include "boot_lock.h"
#include "error_codes.h"
#include "serial_port.h"
#include "session_report.h"
#include "session_stop.h"

#include <algorithm>

namespace
{

// A line that never falls silent (a target running its application and logging) must not
// hold a drain up: it reads in blocks for at most this long.
constexpr uint32_t kDrainMaxMs = 300;
constexpr uint32_t kDrainPauseMs = 1; // after each read, so bytes still on the way are caught
constexpr size_t kDrainBlockBytes = 256;
// Bytes per raw-log piece: "%02X " each, within one 511-character log piece.
constexpr size_t kRawLogBytesPerPiece = 160;

void RawLog(SerialSession &s, bool isWrite, const uint8_t *data, size_t length)
{
    const char *tag = isWrite ? "TX" : "RX";
    if ((!s.Options.DebugRawDataLogOn && !s.RawLogForDownload) || length == 0)
        return;
    LogPrintf(s, "\n<%s", tag);
    // Only a write's line counts as the previous line for the next delta.
    LogTimePrefix(s, isWrite);
    char piece[kRawLogBytesPerPiece * 3 + 1];
    for (size_t at = 0; at < length; at += kRawLogBytesPerPiece) {
        const size_t n = std::min(kRawLogBytesPerPiece, length - at);
        static const char hex[] = "0123456789ABCDEF";
        for (size_t i = 0; i < n; ++i) {
            piece[i * 3] = hex[data[at + i] >> 4];
            piece[i * 3 + 1] = hex[data[at + i] & 0xF];
            piece[i * 3 + 2] = ' ';
        }
        piece[n * 3] = '\0';
        LogPrintf(s, "%s", piece);
    }
    LogPrintf(s, ">");
}

// Longest a wait goes without looking for a stop request.
constexpr uint32_t kStopCheckMs = 50;

// Keeps the first reason the port failed, and logs it once.
void NoteLineFault(SerialSession &s, const std::string &fault)
{
    if (fault.empty() || !s.LineFault.empty())
        return;
    s.LineFault = fault;
    LogLine(s, "## Port %s failed: %s ##", SessionPortLabel(s.Options).c_str(), fault.c_str());
}

// Blocks until input is there or timeoutMs passed; a closed port just pauses. A stop request
// or a failed port ends the wait.
void WaitForInput(SerialSession &s, uint32_t timeoutMs)
{
    const uint64_t deadline = s.Clock->NowMs() + timeoutMs;
    for (uint64_t now = s.Clock->NowMs(); now < deadline && !SessionStopRequested() && !SIOLineFailed(s);
         now = s.Clock->NowMs()) {
        const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(kStopCheckMs, deadline - now));
        if (s.Port == kPortNotOpen) {
            s.Clock->PauseMs(slice);
            continue;
        }
        std::string fault;
        const bool ready = s.Link->WaitReadable(s.Port, slice, &fault);
        NoteLineFault(s, fault);
        if (ready)
            return;
    }
}

} // namespace

namespace
{

bool OpenDevice(SerialSession &s, const std::string &device, uint32_t baud)
{
    if (s.Port != kPortNotOpen)
        return true;
    s.Port = s.Link->Open(device, baud, &s.PortFailure);
    s.PortBaud = baud;
    s.PortDevice = PortResolvedName(device);
    s.LineFault.clear();
    if (s.Port == kPortNotOpen)
        return false;
    const std::string latency = s.Link->AskLowLatency(s.Port, s.Latency);
    if (!latency.empty())
        LogLine(s, "%s", latency.c_str());
    return true;
}

// Reads and discards blocks, pauseMs after each read, until a read brings none or
// kDrainMaxMs have passed. Returns the bytes discarded.
size_t DiscardInput(SerialSession &s, uint32_t pauseMs)
{
    uint8_t block[kDrainBlockBytes];
    size_t total = 0;
    const uint64_t start = s.Clock->NowMs();
    for (;;) {
        const size_t n = SIORead(s, block, sizeof block);
        total += n;
        if (pauseMs != 0)
            s.Clock->PauseMs(pauseMs);
        if (n == 0 || s.Clock->NowMs() - start >= kDrainMaxMs)
            return total;
    }
}

} // namespace

bool OpenSIO(SerialSession &s, int portNumber, uint32_t baud)
{
    if (s.Port != kPortNotOpen)
        return true;
    if (portNumber <= 0 || portNumber >= 255) {
        s.PortFailure = PortOpenFailure();
        s.PortFailure.Reason = "COM port numbers are 1 to 254";
        return false;
    }
    return OpenDevice(s, PortDeviceName(static_cast<unsigned>(portNumber)), baud);
}

bool OpenSIOPort(SerialSession &s, const ProgramOptions &o, uint32_t baud)
{
    if (o.ComportPath.empty())
        return OpenSIO(s, o.Comport, baud);
    return OpenDevice(s, o.ComportPath, baud);
}

std::string SessionPortDevice(const ProgramOptions &o)
{
    if (!o.ComportPath.empty())
        return o.ComportPath;
    return o.Comport > 0 ? PortDeviceName(static_cast<unsigned>(o.Comport)) : std::string();
}

std::string SessionPortLabel(const ProgramOptions &o)
{
    return o.ComportPath.empty() ? "COM" + std::to_string(o.Comport) : o.ComportPath;
}

std::string PortFailureLine(const PortOpenFailure &failure, const std::string &label)
{
    std::string line = "Can't open " + label;
    if (!failure.Device.empty() && failure.Device != label)
        line += " (" + failure.Device + ")";
    line += ": " + (failure.Reason.empty() ? std::string("unknown error") : failure.Reason);
    if (!failure.HeldBy.empty())
        line += ", held by " + failure.HeldBy;
    return line;
}

bool SIOLineFailed(const SerialSession &s)
{
    return !s.LineFault.empty();
}

void SIOClosed(SerialSession &s)
{
    if (s.Port == kPortNotOpen)
        return;
    s.Link->UndoLowLatency(s.Latency);
    s.Latency = PortLatency();
    s.Link->Close(s.Port);
    s.Port = kPortNotOpen;
    s.PortBaud = 0;
}

int SIOWrite(SerialSession &s, const uint8_t *data, size_t length)
{
    WaitForBootLock(s.Options.SessionId);
    if (s.Port == kPortNotOpen || SessionStopRequested() || SIOLineFailed(s))
        return ZP4_ERR_WRITE_PORT;
    std::string fault;
    if (!s.Link->Write(s.Port, data, length, s.PortBaud, &fault)) {
        NoteLineFault(s, fault);
        return ZP4_ERR_WRITE_PORT;
    }
    RawLog(s, true, data, length);
    return ZP4_SUCCESS;
}

size_t SIORead(SerialSession &s, uint8_t *buffer, size_t maxLength)
{
    WaitForBootLock(s.Options.SessionId);
    if (s.Port == kPortNotOpen || SessionStopRequested() || SIOLineFailed(s))
        return 0;
    std::string fault;
    const size_t n = s.Link->Read(s.Port, buffer, maxLength, &fault);
    NoteLineFault(s, fault);
    RawLog(s, false, buffer, n);
    return n;
}

bool SIORxByte(SerialSession &s, uint32_t timeoutMs, uint8_t *byte)
{
    const uint64_t start = s.Clock->NowMs();
    for (;;) {
        if (SIORead(s, byte, 1) == 1)
            return true;
        const uint64_t elapsed = s.Clock->NowMs() - start;
        if (elapsed >= timeoutMs || SessionStopRequested() || SIOLineFailed(s))
            return false;
        // Sleeps until a byte comes (or the time is up) instead of waking every millisecond.
        WaitForInput(s, static_cast<uint32_t>(timeoutMs - elapsed));
    }
}

int SIODrain(SerialSession &s)
{
    DiscardInput(s, kDrainPauseMs);
    return ZP4_SUCCESS;
}

size_t SIODropInput(SerialSession &s)
{
    return DiscardInput(s, 0);
}

int SIOSetBaudrate(SerialSession &s, uint32_t baud)
{
    WaitForBootLock(s.Options.SessionId);
    if (SIOLineFailed(s))
        return ZP4_ERR_WRITE_PORT;
    if (s.Port == kPortNotOpen || !s.Link->SetRate(s.Port, baud))
        return ZP4_ERR_CHANGE_BAUDRATE;
    s.PortBaud = baud;
    LogLine(s, "New Pc Baudrate=%d", static_cast<int>(baud));
    s.Clock->PauseMs(kAfterRateChangeMs);
    return ZP4_SUCCESS;
}

void SIOYield(SerialSession &s)
{
    WaitForInput(s, kYieldMs);
}

void SIOWaitForInput(SerialSession &s, uint32_t timeoutMs)
{
    WaitForInput(s, timeoutMs);
}

void SIOAssertRts(SerialSession &s)
{
    if (s.Port == kPortNotOpen)
        return;
    s.Link->SetRts(s.Port, true);
    s.Link->SetRate(s.Port, kRtsAssertRate);
}

void SIOReleaseRts(SerialSession &s)
{
    if (s.Port == kPortNotOpen)
        return;
    s.Link->SetRts(s.Port, false);
    s.Link->SetRate(s.Port, kRtsReleaseRate);
}
