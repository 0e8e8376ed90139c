#pragma once
// The steps of a programming run around the engine: verify a HEX file against the flash,
// read a range back into a file, reset the target.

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

// Reads ReadBackSize bytes from ReadBackStartAddress (or, for size 0, the programmed range)
// into ReadBackBinFileName.
int ReadBack(SessionContext &s);

// Resets the target as OptionalConfig.ResetMode asks, by target type.
int ResetTarget(SessionContext &s);
