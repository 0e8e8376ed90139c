// Serial ports on Windows: "\\.\COMn" through the Win32 communication functions.
#include "serial_port.h"

#include "platform_sleep.h"

#include <cstdio>
#include <windows.h>

namespace
{

constexpr DWORD kInputQueueBytes = 61440;
constexpr DWORD kSettleMs = 20;
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

HANDLE Handle(PortHandle port)
{
    return reinterpret_cast<HANDLE>(port);
}

// Every read returns at once with what the driver holds.
bool SetReadTimeouts(HANDLE h)
{
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    return SetCommTimeouts(h, &t) != 0;
}

bool PurgeAndClear(HANDLE h)
{
    DWORD errors = 0;
    COMSTAT stat{};
    return PurgeComm(h, kPurgeAll) != 0 && ClearCommError(h, &errors, &stat) != 0;
}

bool ApplyRate(HANDLE h, uint32_t baud, bool fullSetup)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb))
        return false;
    dcb.BaudRate = baud;
    if (fullSetup) {
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fTXContinueOnXoff = TRUE;
    }
    if (!SetCommState(h, &dcb) || !SetReadTimeouts(h))
        return false;
    Sleep(kSettleMs);
    return PurgeAndClear(h);
}

// The system's text for an error number, without the line break it ends with.
std::string ErrorText(DWORD error)
{
    char text[256] = {};
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                       sizeof text, nullptr) == 0)
        std::snprintf(text, sizeof text, "Windows error %lu", static_cast<unsigned long>(error));
    std::string reason = text;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
        reason.pop_back();
    return reason;
}

void Fail(PortOpenFailure *failure, const std::string &device)
{
    if (failure == nullptr)
        return;
    const DWORD error = GetLastError();
    *failure = PortOpenFailure();
    failure->Device = device;
    failure->Error = static_cast<int>(error);
    failure->Reason = ErrorText(error);
}

} // namespace

std::string PortDeviceName(unsigned portNumber)
{
    return "\\\\.\\COM" + std::to_string(portNumber);
}

std::string PortResolvedName(const std::string &device)
{
    return device;
}

PortHandle PortOpen(const std::string &device, uint32_t baud, PortOpenFailure *failure)
{
    HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Fail(failure, device);
        return kPortNotOpen;
    }
    // The output queue is left to the driver: ask it for the size it has.
    COMMPROP props{};
    const DWORD outQueue = GetCommProperties(h, &props) ? props.dwCurrentTxQueue : 0;
    if (!SetupComm(h, kInputQueueBytes, outQueue) || !ApplyRate(h, baud, true)) {
        Fail(failure, device);
        CloseHandle(h);
        return kPortNotOpen;
    }
    return reinterpret_cast<PortHandle>(h);
}

void PortClose(PortHandle port)
{
    HANDLE h = Handle(port);
    PurgeComm(h, kPurgeAll);
    CloseHandle(h);
}

bool PortSetRate(PortHandle port, uint32_t baud)
{
    return ApplyRate(Handle(port), baud, false);
}

bool PortWrite(PortHandle port, const uint8_t *data, size_t length, uint32_t /*baud*/, std::string *fault)
{
    HANDLE h = Handle(port);
    size_t done = 0;
    while (done < length) {
        // Arm the transmitter-empty event, write, and wait for the UART to send the last bit.
        const DWORD chunk = static_cast<DWORD>(length - done > MAXDWORD ? MAXDWORD : length - done);
        DWORD written = 0;
        DWORD mask = 0;
        if (!SetCommMask(h, EV_TXEMPTY) || !WriteFile(h, data + done, chunk, &written, nullptr) ||
            !WaitCommEvent(h, &mask, nullptr)) {
            *fault = ErrorText(GetLastError());
            return false;
        }
        if (written == 0)
            return false; // a driver that takes nothing would loop forever
        done += written;
    }
    return true;
}

size_t PortRead(PortHandle port, uint8_t *buffer, size_t maxLength, std::string *fault)
{
    DWORD got = 0;
    if (maxLength == 0)
        return 0;
    if (!ReadFile(Handle(port), buffer, static_cast<DWORD>(maxLength), &got, nullptr)) {
        *fault = ErrorText(GetLastError());
        return 0;
    }
    return got;
}

bool PortWaitReadable(PortHandle port, uint32_t timeoutMs, std::string *fault)
{
    // The driver signals no arrival to a non-overlapped handle: look at its queue every
    // millisecond until bytes are there or the time is up.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(Handle(port), &errors, &stat)) {
            *fault = ErrorText(GetLastError());
            return true;
        }
        if (stat.cbInQue > 0)
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(1);
    }
}

std::string PortAskLowLatency(PortHandle /*port*/, PortLatency & /*undo*/)
{
    // The driver's own latency settings (the adapter's properties) are left as they are.
    return "";
}

void PortUndoLowLatency(const PortLatency & /*undo*/) {}

bool PortIsVirtual(PortHandle /*port*/)
{
    return false;
}

void PortSetRts(PortHandle port, bool on)
{
    // The adaptor's RTS boot control driver: SETRTS to assert; releasing clears the break
    // state. The rate codes that follow (serial_link) complete the request.
    EscapeCommFunction(Handle(port), on ? SETRTS : CLRBREAK);
}
