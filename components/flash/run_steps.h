#pragma once
// The steps of a programming run around the engine: verify a HEX file against the flash,
// read a range back into a file, reset the target.

#include "flash_info.h"
#include "hexfile.h"
#include "pcmails.h"

#include <cstdint>

constexpr uint16_t kReadBackChunkWords = 1024;

// The session's HEX image: the one the run read first (Found.Image), or the one shared by
// several sessions (Options.SharedImage), or else IntelHexFileName loaded into own. Sets
// image; 0 or the loader's error.
int SessionImage(SessionContext &s, hexfile::HexImage &own, const hexfile::HexImage *&image);

// Loads IntelHexFileName and compares each maximal in-use run by CRC-32 with the target;
// a differing run is reported and the check goes on. 0, 34, or the first other error.
int VerifyImage(SessionContext &s);

// Where a read-back reads. Size 0 of /READ=, and a dump, read the programmed range (the HEX
// image's start and size) or the whole flash: /READ= takes the flash loader's TotalSize when
// it gave one, else the programmed range when the run has one, else the flash's own size; a
// dump takes the programmed range, and without one the whole flash from where the type's
// flash starts.
struct ReadBackRange {
    uint32_t Start = 0;
    uint32_t Size = 0;         // 0: the whole flash from Start, whose size the flash has not told yet
    bool Programmed = false;   // the programmed range, which the flash loader is set up for already
    bool NoFixedStart = false; // a dump without a programmed range, of a flash at no fixed address
};

// The range from the options and what the run found; loaderSize is the flash loader's
// TotalSize (0: it gave none).
ReadBackRange ChooseReadBackRange(const ProgramOptions &o, const RunFindings &found, uint32_t loaderSize);

// Reads the range ChooseReadBackRange gives (totalSize: the flash loader's TotalSize, 0: none)
// into ReadBackBinFileName, then checks it by the target's CRC-32 (34 on a mismatch). A whole
// flash whose size is not known yet is asked for it (a parallel flash is queried unless the
// programming step did); a memory without a known size fails with a message that names the
// cause. A regular file is written beside itself and takes its place only once the read-back
// is complete and checked: on a failure the previous file stays as it was. A FIFO, a device or
// standard output is written straight through.
int ReadBack(SessionContext &s, FlashInfo &info, uint32_t totalSize);

// Resets the target as OptionalConfig.ResetMode asks, by target type.
int ResetTarget(SessionContext &s);
