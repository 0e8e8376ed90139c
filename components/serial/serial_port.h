#pragma once
// The platform side of a serial port: device naming, raw 8N1 set-up, rates, writes that end
// when the last bit is out, reads that never block, RTS. serial_link.cpp builds the link
// operations of a session on it. All functions report failure by their result; none throws.

#include <cstddef>
#include <cstdint>
#include <string>

// Platform handle of an open port (a file descriptor on POSIX).
using PortHandle = intptr_t;
constexpr PortHandle kPortNotOpen = -1;

// Why the last open of a port failed, for the lines after error 3.
struct PortOpenFailure {
    std::string Device; // the device that was tried
    int Error = 0;      // the system's error number; 0 when the open did not fail
    std::string Reason; // the system's text for it
    std::string HeldBy; // "process 1234 (ZP4)" when another process holds the port
    std::string Advice; // one line of what to do, or empty
};

// Device of COM port n: $ZP4_COM_DIR/COM<n> when ZP4_COM_DIR is set, else /dev/ttyS<n-1>.
std::string PortDeviceName(unsigned portNumber);

// Opens the device for reading and writing, exclusive, raw 8N1, CLOCAL, no flow control,
// DTR on, RTS off, reads returning at once; sets the rate, pauses 20 ms and purges both
// directions. kPortNotOpen on failure (nothing is left open), with the cause in *failure.
PortHandle PortOpen(const std::string &device, uint32_t baud, PortOpenFailure *failure);

// What PortAskLowLatency changed, for PortUndoLowLatency at close.
struct PortLatency {
    std::string TimerPath;    // the adapter's latency_timer file it wrote; empty: none
    std::string TimerRestore; // the value it held before
};

// Asks the port for low latency: the driver's low-latency flag, and 1 ms in the latency
// timer a USB serial adapter exposes (a confirmation otherwise waits up to 16 ms in the
// adapter). The sysfs tree is /sys unless $ZP4_SYSFS_ROOT names another (tests). Returns one
// line for the log: what was set, or why nothing could be (a pty refuses both).
std::string PortAskLowLatency(PortHandle port, PortLatency &undo);

// Puts the latency timer back as it was before PortAskLowLatency.
void PortUndoLowLatency(const PortLatency &undo);

// The device a port name stands for once its links are followed (the name itself when it
// cannot be resolved).
std::string PortResolvedName(const std::string &device);

// Discards both directions and closes.
void PortClose(PortHandle port);

// Sets any rate (non-standard ones too), pauses 20 ms, purges both directions.
bool PortSetRate(PortHandle port, uint32_t baud);

// The functions below that take *fault set it to the system's text when the port itself
// failed (an unplugged adapter, a hung-up line): no later call on the port can succeed. They
// leave it as it is otherwise (nothing there, a write that stalled).

// Writes all bytes and returns once the UART has sent the last one. baud is the rate the port
// was set to (0: not known), which bounds how long a stalled write may take.
bool PortWrite(PortHandle port, const uint8_t *data, size_t length, uint32_t baud, std::string *fault);

// One non-blocking read; 0 when nothing is there or on a read fault.
size_t PortRead(PortHandle port, uint8_t *buffer, size_t maxLength, std::string *fault);

// Blocks until input is there or timeoutMs passed (the yield between polls: no busy loop).
// True when input is there or the port failed (then with *fault set).
bool PortWaitReadable(PortHandle port, uint32_t timeoutMs, std::string *fault);

// True when the port is a virtual device (a pty), not a serial line to a chip. Windows
// cannot tell: false.
bool PortIsVirtual(PortHandle port);

// RTS on / off. Results are ignored: a pty refuses them.
void PortSetRts(PortHandle port, bool on);

// The port operations a session's link works through (serial_link.h), one table held by the
// session: SystemPort() is the platform's port above; the engine's tests put a scripted
// target behind it. Each operation behaves as the function of the same name above.
class PortInterface
{
  public:
    virtual ~PortInterface() = default;
    virtual PortHandle Open(const std::string &device, uint32_t baud, PortOpenFailure *failure) = 0;
    virtual std::string AskLowLatency(PortHandle port, PortLatency &undo) = 0;
    virtual void UndoLowLatency(const PortLatency &undo) = 0;
    virtual void Close(PortHandle port) = 0;
    virtual bool SetRate(PortHandle port, uint32_t baud) = 0;
    virtual bool Write(PortHandle port, const uint8_t *data, size_t length, uint32_t baud,
                       std::string *fault) = 0;
    virtual size_t Read(PortHandle port, uint8_t *buffer, size_t maxLength, std::string *fault) = 0;
    virtual bool WaitReadable(PortHandle port, uint32_t timeoutMs, std::string *fault) = 0;
    virtual bool IsVirtual(PortHandle port) = 0;
    virtual void SetRts(PortHandle port, bool on) = 0;
};

// The platform's port; it keeps no state, so every session may share it.
PortInterface &SystemPort();
