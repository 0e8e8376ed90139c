#pragma once
// What a programming run learns about the target before it erases anything: the chip's
// identification (logged, and the flash loader told how the flash is attached), the
// operator's patch code, and the flash geometry the erase and program steps work with.

#include "hexfile.h"
#include "pcmails.h"

#include <cstdint>
#include <string>
#include <vector>

// How the memory is erased and programmed.
enum FlashKind : uint32_t {
    kFlashKindNone = 0,
    kFlashKindSc14480 = 2, // internal flash of the SC14480 behind its flash control register
    kFlashKindCfi = 4,     // external parallel flash that answered the CFI query
    kFlashKindRam = 5,     // RAM instead of flash
    kFlashKindQspi = 7,    // QSPI flash that the flash loader describes itself
    kFlashKindNoCfi = 8,   // external parallel flash without a CFI answer
};

// Smallest sector a real flash has; a smaller reported size is refused (the sector table is
// sized image size / sector size).
constexpr uint32_t kSmallestSectorBytes = 256;

// CFI query bytes the record keeps (0x13 .. 0x2C).
constexpr uint32_t kCfiFirstByte = 0x13;
constexpr uint32_t kCfiLastByte = 0x2C;

struct FlashInfo {
    uint32_t Kind = kFlashKindNone;
    uint16_t ManufacturerId = 0;
    uint16_t DeviceId = 0;
    uint16_t PrimaryCommandSet = 0; // CFI bytes 0x13, 0x14
    uint8_t DeviceSizeCode = 0;     // CFI byte 0x27: 2^code bytes
    uint8_t EraseRegionCount = 0;   // CFI byte 0x2C
    uint32_t LargestEraseBlockCount = 0;
    uint32_t MaxSectorSize = 0;
    uint32_t MinSectorSize = 0; // 0: unknown
    uint32_t FlashSize = 0;
    uint32_t KnownFlashSize = 0;     // the memory's own size as it reported it; 0: not known
    uint16_t ChipEraseCommand = 0;   // FLASH_ERASE_REQ command for the whole chip
    uint16_t SectorEraseCommand = 0; // FLASH_ERASE_REQ command per sector
    uint32_t BaseAddress = 0;
    uint8_t Cfi[kCfiLastByte + 1] = {}; // CFI byte k at index k (0x13 .. 0x2C)
};

// CFI bytes a decode needs: the fixed part up to 0x2C, then 4 bytes per erase region from
// 0x2D on (the region count is byte 0x2C).
constexpr size_t kCfiRegionFirstByte = 0x2D;
constexpr size_t kCfiMaxBytes = kCfiRegionFirstByte + 4 * 255;
constexpr size_t CfiBytesNeeded(uint8_t regionCount)
{
    return kCfiRegionFirstByte + 4 * static_cast<size_t>(regionCount);
}

// The flash geometry of a parallel flash that answered the CFI query: cfi holds CFI byte k
// at index k (count bytes, at least CfiBytesNeeded of its region count), manufacturer and
// device the autoselect IDs. Fills the CFI fields, sector sizes, flash size and erase
// commands of info; false when count is too short for the regions byte 0x2C announces.
bool DecodeCfiQuery(const uint8_t *cfi, size_t count, uint16_t manufacturer, uint16_t device,
                    FlashInfo &info);

// The flash geometry of a QSPI flash from the flash loader's flash information answer;
// imageSize is the size of the run's image.
void DecodeQspiInfo(const ProprietaryData &pd, uint32_t imageSize, FlashInfo &info);

// The identification registers as the log shows them, one text per line: regs holds byte k
// of the target's identification block at index k (bytes the target does not read are 0).
// Register bytes in text fields that are not printable ASCII show as '.', so a line stays
// one line of text. Empty for a target without identification.
constexpr size_t kIdRegisterBytes = 8;
std::vector<std::string> IdentificationLines(uint32_t target, const uint8_t (&regs)[kIdRegisterBytes]);

// Reads the identification registers of the session's Target into the log and sends
// WRITE_CONFIG_REQ (and for SC14450 the chip-select set-up for start .. start + size).
int IdentifyAndConfigure(SessionContext &s, uint32_t start, uint32_t size);

// The internal flash size of an SC14480 as its MEM_SIZE_ID names it (0: a part without flash).
int ReadSc14480FlashSize(SessionContext &s, uint32_t &size);

// Runs the patch code entries of the options in their order.
int RunPatchCode(SessionContext &s);

// Fills info for the session's Target; base is the flash start of the run.
int ReadFlashInfo(SessionContext &s, uint32_t base, const hexfile::HexImage &image, FlashInfo &info);
