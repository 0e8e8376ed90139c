#pragma once
// The steps of a programming run around the engine: verify a HEX file against the flash,
// read a range back into a file, reset the target.

#include "flash_info.h"
#include "hexfile.h"
#include "pcmails.h"

#include <cstdint>

constexpr uint16_t kReadBackChunkWords = 1024;

// The session's HEX image: the one shared by several sessions (Options.SharedImage), or else
// IntelHexFileName loaded into own. Sets image; 0 or the loader's error.
int SessionImage(SessionContext &s, hexfile::HexImage &own, const hexfile::HexImage *&image);

// Loads IntelHexFileName and compares each maximal in-use run by CRC-32 with the target;
// a differing run is reported and the check goes on. 0, 34, or the first other error.
int VerifyImage(SessionContext &s);

// Reads ReadBackSize bytes from ReadBackStartAddress into ReadBackBinFileName, then checks
// the range by the target's CRC-32 (34 on a mismatch). A dump reads the programmed range, or
// without a HEX image the whole flash from the type's flash start; size 0 reads the flash
// loader's TotalSize (totalSize, 0: none), else the programmed range, else the whole flash as
// info (what the programming step learnt) or a query now tells. A memory without a known size
// fails with a message that names the cause. A regular file is written beside itself and takes
// its place only once the read-back is complete and checked: on a failure the previous file
// stays as it was. A FIFO, a device or standard output is written straight through.
int ReadBack(SessionContext &s, FlashInfo &info, uint32_t totalSize);

// Resets the target as OptionalConfig.ResetMode asks, by target type.
int ResetTarget(SessionContext &s);
