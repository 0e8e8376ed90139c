#pragma once
// The programming engine: divides the HEX image into sectors, erases what the erase method
// asks for, programs the data in chunks of 1024 words (skipping chunks that are all 0xFFFF)
// and compares the target's CRC-32 of the flash with the image's.

#include "flash_info.h"
#include "hexfile.h"
#include "pcmails.h"

#include <cstdint>

constexpr uint16_t kProgramChunkWords = 1024;
constexpr uint32_t kSectorEraseTimeoutMs = 5000;
constexpr uint32_t kChipEraseTimeoutMs = 205000;
constexpr uint16_t kFillMem16MaxCount = 2048; // bytes per FILL_MEM16_REQ of a RAM chip erase
constexpr uint32_t kFlashCtrlBusyTimeoutMs = 5000;

// SC14480 internal flash control.
constexpr uint32_t kFlashCtrlReg = 0xFF7400;
constexpr uint16_t kFlashCtrlBusyWrite = 0x20;
constexpr uint16_t kFlashCtrlBusyErase = 0x100;
constexpr uint16_t kFlashCtrlBusyInfo = 0x10;
constexpr uint32_t kInfoBlockAddress = 0x000F0000;

// Returns 0, 34 when only the final CRC comparison failed, or the first error.
int ProgramImage(SessionContext &s, const FlashInfo &info, const hexfile::HexImage &image);

// The next maximal run of in-use bytes at or after pos: true with its offset and length
// (pos moves past it), false when there is none.
bool NextInUseRun(const hexfile::HexImage &image, size_t &pos, uint32_t &offset, uint32_t &length);
