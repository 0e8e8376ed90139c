// Any bytes as a parallel flash's autoselect IDs and its CFI query answer. The decode never
// reads past the bytes it is given and refuses an answer too short for the erase regions it
// announces. An SST part (by its IDs) takes its fixed geometry. Any other part: the flash
// size is 2^code bytes (code at least 1, saturated on a 32-bit bus), the sector sizes are the
// smallest and largest block size of its regions (none without regions) and the largest
// block count is that of its regions; the erase commands are 0x10 for the chip and 0x30 per
// sector, 0x50 for command set 2 of makers other than 0x20, 0x4A, 0x7F and 0xC2.
//
// Input: manufacturer and device ID (16 bits each, little-endian), then the CFI bytes from
// 0x13 on.

#include "flash_info.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4 || size > 4 + kCfiMaxBytes)
        return 0;
    const uint16_t manufacturer = static_cast<uint16_t>(data[0] | data[1] << 8);
    const uint16_t device = static_cast<uint16_t>(data[2] | data[3] << 8);
    const size_t count = kCfiFirstByte + (size - 4);
    // Exactly count bytes, so that a read past them is a fault.
    std::unique_ptr<uint8_t[]> cfi(new uint8_t[count]);
    std::memset(cfi.get(), 0, kCfiFirstByte);
    std::memcpy(cfi.get() + kCfiFirstByte, data + 4, size - 4);

    FlashInfo info;
    const bool ok = DecodeCfiQuery(cfi.get(), count, manufacturer, device, info);
    const bool sst = manufacturer == 0xBF &&
                     (device == 0x233A || device == 0x233B || device == 0x234E || device == 0x234F);
    if (count <= kCfiLastByte) {
        FUZZ_REQUIRE(!ok);
        return 0;
    }
    const uint8_t regions = cfi[kCfiLastByte];
    FUZZ_REQUIRE(ok == (sst || count >= CfiBytesNeeded(regions)));
    if (!ok)
        return 0;
    FUZZ_REQUIRE(info.Kind == kFlashKindCfi);
    FUZZ_REQUIRE(info.ManufacturerId == manufacturer && info.DeviceId == device);
    FUZZ_REQUIRE(
        std::equal(cfi.get() + kCfiFirstByte, cfi.get() + kCfiLastByte + 1, info.Cfi + kCfiFirstByte));
    FUZZ_REQUIRE(info.PrimaryCommandSet == (cfi[0x13] | cfi[0x14] << 8));
    FUZZ_REQUIRE(info.EraseRegionCount == regions && info.DeviceSizeCode == cfi[0x27]);
    if (sst) {
        FUZZ_REQUIRE(info.FlashSize == (device == 0x233A || device == 0x233B ? 0x100000u : 0x200000u));
        FUZZ_REQUIRE(info.MinSectorSize == 0x1000 && info.MaxSectorSize == 0x10000);
        FUZZ_REQUIRE(info.SectorEraseCommand == 0x50 && info.ChipEraseCommand == 0);
        return 0;
    }
    const unsigned code = std::max<unsigned>(1, cfi[0x27]);
    FUZZ_REQUIRE(info.FlashSize == (code >= 32 ? 0xFFFFFFFFu : 1u << code));
    uint32_t smallest = 0, largest = 0, blocks = 0;
    for (unsigned r = 0; r < regions; ++r) {
        const uint8_t *d = cfi.get() + kCfiRegionFirstByte + 4 * r;
        const uint32_t blockSize = static_cast<uint32_t>(d[2] | d[3] << 8) * 256u;
        smallest = r == 0 ? blockSize : std::min(smallest, blockSize);
        largest = std::max(largest, blockSize);
        blocks = std::max<uint32_t>(blocks, static_cast<uint32_t>(d[0] | d[1] << 8) + 1);
    }
    FUZZ_REQUIRE(info.MinSectorSize == smallest && info.MaxSectorSize == largest);
    FUZZ_REQUIRE(info.MinSectorSize <= info.MaxSectorSize);
    FUZZ_REQUIRE(info.LargestEraseBlockCount == blocks);
    FUZZ_REQUIRE(info.ChipEraseCommand == 0x10);
    const bool alt = info.PrimaryCommandSet == 2 && manufacturer != 0x20 && manufacturer != 0x4A &&
                     manufacturer != 0x7F && manufacturer != 0xC2;
    FUZZ_REQUIRE(info.SectorEraseCommand == (alt ? 0x50 : 0x30));
    return 0;
}
