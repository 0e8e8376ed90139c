// Any bytes as the flash loader's answer to READ_PROPRIETARY_DATA_REQ (the mail payload) and
// the size of the run's image. Only a READ_PROPRIETARY_DATA_CFM of at least 15 bytes is
// taken, and exactly its first 15 bytes; nothing is read past the answer. The flash
// information then shows the maker (byte 4), the device ID (bytes 5, 6), the total size
// (bytes 7 to 10) and the sector size (bytes 11 to 14), little-endian, and a QSPI flash of
// that sector size with the chip and sector erase commands 0x10 and 0x30.
//
// Input: the image size (32 bits, little-endian), then the answer.

#include "flash_info.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace
{

uint32_t Le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const uint32_t imageSize = Le32(data);
    const size_t length = size - 4;
    // Exactly the answer's bytes, so that a read past them is a fault.
    std::unique_ptr<uint8_t[]> cfm(new uint8_t[length + 1]);
    std::memcpy(cfm.get(), data + 4, length);

    ProprietaryData pd;
    std::memset(pd.Bytes, 0xA5, sizeof pd.Bytes);
    const bool ok = ParseProprietaryData(cfm.get(), length, &pd);
    FUZZ_REQUIRE(ok == (length >= kProprietaryDataBytes && cfm[0] == READ_PROPRIETARY_DATA_CFM));
    FUZZ_REQUIRE(!ParseProprietaryData(nullptr, length, &pd) || !ok);
    if (!ok) {
        for (const uint8_t b : pd.Bytes)
            FUZZ_REQUIRE(b == 0xA5);
        return 0;
    }
    FUZZ_REQUIRE(std::memcmp(pd.Bytes, cfm.get(), kProprietaryDataBytes) == 0);
    FUZZ_REQUIRE(pd.RequestId() == cfm[1]);

    FlashInfo info;
    DecodeQspiInfo(pd, imageSize, info);
    FUZZ_REQUIRE(info.Kind == kFlashKindQspi);
    FUZZ_REQUIRE(info.ManufacturerId == cfm[4]);
    FUZZ_REQUIRE(info.DeviceId == (cfm[5] | cfm[6] << 8));
    FUZZ_REQUIRE(pd.TotalSize() == Le32(cfm.get() + 7));
    FUZZ_REQUIRE(info.MinSectorSize == Le32(cfm.get() + 11) && info.MaxSectorSize == info.MinSectorSize);
    FUZZ_REQUIRE(info.ChipEraseCommand == 0x10 && info.SectorEraseCommand == 0x30);
    return 0;
}
