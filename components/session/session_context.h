#pragma once
// Everything one ZP4 session owns. Several sessions may run in one process (one per port),
// so no component keeps session state anywhere else; the only process-wide state is the
// option lock, the boot lock (components/serial/boot_lock.h) and the CRC-32 table.

#include "program_options.h"

#include <cstdint>
#include <cstdio>

// Largest mail payload the receiver accepts (7 header bytes + 1024 words of PROG_FLASH_REQ)
// and the size of the receive buffer.
constexpr uint16_t kMailMaxPayload = 2055;
constexpr size_t kMailRxBufferSize = 2060;

// Receive state of the mail link, fed one byte at a time.
struct MailRxState {
    uint8_t Payload[kMailRxBufferSize] = {};
    uint8_t State = 0;         // 0..5: header, length low, length high, payload, CRC low, CRC high
    uint16_t Length = 0;       // announced payload length
    uint16_t Count = 0;        // payload bytes received
    uint16_t RxCrc = 0;        // CRC received with the mail
    uint16_t RunningCrc = 0;   // CRC over the payload bytes so far
    uint64_t ByteDeadline = 0; // millisecond tick by which the next byte of a mail must come
};

// Platform handle of an open port (a file descriptor on POSIX).
using PortHandle = intptr_t;
constexpr PortHandle kPortNotOpen = -1;

struct SessionContext {
    MailRxState MailRx;

    PortHandle Port = kPortNotOpen;
    uint32_t PortBaud = 0; // the rate the port was last set to (0: not known)

    FILE *LogFile = nullptr;   // nullptr: the session runs without a log file
    uint64_t LogStartTick = 0; // millisecond ticks
    uint64_t LogLastTick = 0;  // tick of the last time-stamped log line

    // Accumulated times of erase, program and CRC requests, with the ticks they started at.
    uint32_t AccEraseTimeMs = 0;
    uint32_t AccWriteTimeMs = 0;
    uint32_t AccCrcTimeMs = 0;
    uint64_t EraseStartTick = 0;
    uint64_t WriteStartTick = 0;
    uint64_t CrcStartTick = 0;

    // The session's own copy (patch code array and file names included); an empty file name
    // counts as no file.
    ProgramOptions Options;

    SessionContext() = default;
    SessionContext(const SessionContext &) = delete;
    SessionContext &operator=(const SessionContext &) = delete;
};
