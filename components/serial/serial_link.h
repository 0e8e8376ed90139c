#pragma once
// The link operations a session talks to its target with, on SerialSession::Port through
// SerialSession::Link (the platform's port unless a test gives it another).
// Each of them except open, close and the RTS calls first waits for the boot lock
// (boot_lock.h). Reads never block; writes return once the last bit is out, so the answer
// time-outs of the protocol start at the end of transmission.

#include "serial_port.h"
#include "session_record.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The session record with the session's port: what the link operations work on.
struct SerialSession : SessionRecord {
    PortInterface *Link = &SystemPort(); // the operations Port is used through
    PortHandle Port = kPortNotOpen;
    uint32_t PortBaud = 0;       // the rate the port was last set to (0: not known)
    PortOpenFailure PortFailure; // why the last open failed
    std::string PortDevice;      // the device the open port is, its links followed
    PortLatency Latency;         // what the open asked for low latency, undone at close
    // Why the open port failed (a hung-up line, an unplugged adapter); empty while it works.
    // Once set, every link operation fails at once: nothing more can reach the target.
    std::string LineFault;
};

constexpr uint32_t kPortSettleMs = 20;           // after every rate change, before the purge
constexpr uint32_t kAfterRateChangeMs = 5;       // once the new rate is logged
constexpr uint32_t kYieldMs = 1;                 // bound of one yield between polls
constexpr uint32_t kRtsAssertRate = 0x40000001;  // adaptor-specific rate codes of the
constexpr uint32_t kRtsReleaseRate = 0x40000002; // RTS boot control hardware

// Opens COM portNumber at baud. Already open: success without touching the system.
// Port numbers 0 and 255 and above fail at once. A failure leaves its cause in s.PortFailure.
bool OpenSIO(SerialSession &s, int portNumber, uint32_t baud);

// Opens the port the options name: the device path of /C= when one was given, else COM
// Comport. As OpenSIO.
bool OpenSIOPort(SerialSession &s, const ProgramOptions &o, uint32_t baud);

// The device the options' port stands for, and the name an operator gave it ("COM5" or the
// device path).
std::string SessionPortDevice(const ProgramOptions &o);
std::string SessionPortLabel(const ProgramOptions &o);

// The line that tells why the port named label did not open: the device, the system's
// error and the process that holds the port where it is known.
std::string PortFailureLine(const PortOpenFailure &failure, const std::string &label);

// True once the open port has failed (s.LineFault says why).
bool SIOLineFailed(const SerialSession &s);

// Closes the port if it is open.
void SIOClosed(SerialSession &s);

// Sends all bytes; 0, or ZP4_ERR_WRITE_PORT (4) when the port is not open, has failed, or the
// write failed.
int SIOWrite(SerialSession &s, const uint8_t *data, size_t length);

// One non-blocking read of at most maxLength bytes; the count read, 0 when none or on a fault.
size_t SIORead(SerialSession &s, uint8_t *buffer, size_t maxLength);

// Receives one byte within timeoutMs; false when none came (at once when the port failed).
bool SIORxByte(SerialSession &s, uint32_t timeoutMs, uint8_t *byte);

// Reads and discards input in blocks, 1 ms apart, until a read brings none; on a line that
// keeps talking it stops after a few hundred milliseconds. Returns 0.
int SIODrain(SerialSession &s);

// Discards what has arrived so far without waiting for more (bounded in time like SIODrain).
// Returns the bytes discarded.
size_t SIODropInput(SerialSession &s);

// Sets the PC rate (any rate); 0, ZP4_ERR_CHANGE_BAUDRATE (5), or ZP4_ERR_WRITE_PORT (4) on a
// port that has failed. Logs "New Pc Baudrate=%d".
int SIOSetBaudrate(SerialSession &s, uint32_t baud);

// Gives the processor away once while waiting for input: returns when input is there or
// after at most kYieldMs.
void SIOYield(SerialSession &s);

// Waits for input without spinning: returns as soon as input is there, or after timeoutMs.
// For a loop that has nothing to do but wait for an answer until its deadline.
void SIOWaitForInput(SerialSession &s, uint32_t timeoutMs);

// RTS control for adaptors with RTS boot control hardware; results are ignored.
void SIOAssertRts(SerialSession &s);
void SIOReleaseRts(SerialSession &s);
