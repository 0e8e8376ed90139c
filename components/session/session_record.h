#pragma once
// The session record: what every layer of a ZP4 session shares (its options, its log and
// the accumulated times). Each layer above adds its own part by deriving from the layer
// below it: SerialSession (serial_link.h) adds the port, SessionContext (pcmails.h) the mail
// receiver, so no layer names a type from above it. Several sessions may run in one process
// (one per port), so no component keeps session state anywhere else; the only process-wide
// state is the option lock, the boot lock (components/serial/boot_lock.h) and the CRC-32
// table.

#include "program_options.h"
#include "tick.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// What a session learnt about its target, for reports beside the log (the JSON lines).
struct TargetFacts {
    std::string Chip; // the chip's identification text ("450", "195", ...); empty: not read
    bool FlashKnown = false;
    uint16_t FlashManufacturerId = 0;
    uint16_t FlashDeviceId = 0;
    uint32_t FlashSize = 0; // bytes; for internal flash the programmed range
    uint32_t MinSectorSize = 0;
    uint32_t MaxSectorSize = 0;
};

// What a run found that its options do not say. The options stay as they were given; a step
// reads here what an earlier one found.
struct RunFindings {
    // The HEX image, read before the target is touched (the shared one, or the session's own).
    std::shared_ptr<const hexfile::HexImage> Image;
    // The programmed range: the image's start and size once the programming step loaded it;
    // size 0: none.
    uint32_t HexFileStartAddress = 0;
    uint32_t HexFileSize = 0;
    // The whole flash's size as the target told it (CFI device size, SST part, MEM_SIZE_ID, the
    // QSPI flash loader's TotalSize); 0: not known.
    uint32_t FlashSize = 0;
    // The crystal detection found (TargetFreq FREQ_AUTO_DETECT); FREQ_AUTO_DETECT: none.
    int32_t TargetFreq = FREQ_AUTO_DETECT;
};

struct SessionRecord {
    SessionClock *Clock = &SystemClock(); // what the session's waits and log times are read from

    FILE *LogFile = nullptr;   // nullptr: the session runs without a log file
    std::string LogWriteError; // why a write to the log failed (the first failure); empty: none
    uint64_t LogStartTick = 0; // millisecond ticks
    uint64_t LogLastTick = 0;  // tick of the last time-stamped log line
    // The target code download logs its raw data while the log is on, whatever
    // DebugRawDataLogOn says.
    bool RawLogForDownload = false;

    // Accumulated times of erase, program and CRC requests, with the ticks they started at.
    uint32_t AccEraseTimeMs = 0;
    uint32_t AccWriteTimeMs = 0;
    uint32_t AccCrcTimeMs = 0;
    uint64_t EraseStartTick = 0;
    uint64_t WriteStartTick = 0;
    uint64_t CrcStartTick = 0;

    // Lines that tell why the run failed and what to do about it; the session reports them
    // right after its error code.
    std::vector<std::string> ErrorDetail;

    // The session's own copy (patch code array and file names included); an empty file name
    // counts as no file.
    ProgramOptions Options;

    TargetFacts Facts;
    RunFindings Found;

    SessionRecord() = default;
    SessionRecord(const SessionRecord &) = delete;
    SessionRecord &operator=(const SessionRecord &) = delete;
};

// The crystal the session works with: the one detection found, else the one given.
inline int32_t SessionTargetFreq(const SessionRecord &s)
{
    return s.Found.TargetFreq != FREQ_AUTO_DETECT ? s.Found.TargetFreq : s.Options.TargetFreq;
}
