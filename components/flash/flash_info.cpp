/*
 * Finds the geometry and erase commands of the memory a run programs and records them in a
 * FlashInfo and in the session. ReadFlashInfo picks the path by the target type's memory: fixed
 * sector sizes for internal flash and RAM, the flash loader's answer for QSPI, and a command
 * dialogue for parallel flash. That dialogue reads the IDs, then the CFI bytes, and hands them to
 * DecodeCfiQuery, which does not access the target. The first failed mail ends the path, and the
 * session's facts are marked as known only after success.
 */
#include "flash_info.h"

#include "error_codes.h"
#include "pcmails.h"
#include "session_report.h"
#include "target_types.h"

#include <algorithm>

namespace
{

constexpr uint32_t kSc14480SectorBytes = 1024;
constexpr uint32_t kRamSectorBytes = 1024;
constexpr uint16_t kDefaultChipEraseCommand = 0x10;
constexpr uint16_t kDefaultSectorEraseCommand = 0x30;
constexpr uint16_t kAltSectorEraseCommand = 0x50;

// JEDEC / CFI command sequences of a parallel flash (16-bit bus; offsets in bytes).
constexpr uint32_t kUnlockOffset1 = 0xAAAA;
// The byte offsets are twice the part's word addresses: 0xAAAA is word 0x5555, 0x5554 is word
// 0x2AAA and 0xAA is word 0x55.
constexpr uint32_t kUnlockOffset2 = 0x5554;
constexpr uint32_t kPlainCfiOffset = 0xAA;
constexpr uint16_t kUnlockData1 = 0xAA;
constexpr uint16_t kUnlockData2 = 0x55;
constexpr uint16_t kAutoSelect = 0x90;
constexpr uint16_t kCfiQuery = 0x98;
constexpr uint16_t kReadArray = 0xF0;
constexpr uint32_t kCfiQryOffset = 0x20;    // "Q", "R", "Y" at CFI bytes 0x10 .. 0x12
constexpr uint32_t kCfiRegionOffset = 0x5A; // CFI byte 0x2D

// The SST parts, known by their IDs rather than by their erase regions.
constexpr uint16_t kSstManufacturer = 0xBF;
constexpr uint32_t kSstMinSector = 0x1000;
constexpr uint32_t kSstMaxSector = 0x10000;
constexpr uint16_t kSstSectorEraseCommand = 0x50;

int Write16(SessionContext &s, uint32_t address, uint16_t value)
{
    return MailWriteMem16(s, address, 1, &value);
}

int Read16(SessionContext &s, uint32_t address, uint16_t &value)
{
    return MailReadMem16(s, address, 1, &value);
}

// Sends the two unlock writes and then the command, in that order, since the flash takes the
// command only after the complete sequence. A failed write stops the rest.
int Unlock(SessionContext &s, uint32_t b, uint16_t command)
{
    int rc = Write16(s, b + kUnlockOffset1, kUnlockData1);
    if (rc == ZP4_SUCCESS)
        rc = Write16(s, b + kUnlockOffset2, kUnlockData2);
    if (rc == ZP4_SUCCESS)
        rc = Write16(s, b + kUnlockOffset1, command);
    return rc;
}

// Reads the three query-string words; *qry tells whether they are "Q", "R", "Y".
int ReadQry(SessionContext &s, uint32_t b, bool &qry)
{
    static const uint16_t kQry[3] = {0x51, 0x52, 0x59};
    // Starts true and is only cleared by a mismatch, so it means something only when the return
    // code is success.
    qry = true;
    for (uint32_t i = 0; i < 3; ++i) {
        uint16_t w = 0;
        const int rc = Read16(s, b + kCfiQryOffset + 2 * i, w);
        if (rc != ZP4_SUCCESS)
            return rc;
        qry = qry && w == kQry[i];
    }
    return ZP4_SUCCESS;
}

// Size in bytes of the SST parts listed here. The result 0 doubles as "not one of them", by which
// callers choose between fixed sizes and the CFI erase regions.
uint32_t SstFlashSize(uint16_t manufacturer, uint16_t device)
{
    if (manufacturer != kSstManufacturer)
        return 0;
    switch (device) {
    case 0x233A:
    case 0x233B:
        return 0x100000;
    case 0x234E:
    case 0x234F:
        return 0x200000;
    default:
        return 0;
    }
}

void LogSectorSizes(SessionContext &s, const FlashInfo &info)
{
    ReportText(s, "Max Sector/Block size...: %08lX bytes", static_cast<unsigned long>(info.MaxSectorSize));
    ReportText(s, "Min Sector/Block size...: %08lX bytes", static_cast<unsigned long>(info.MinSectorSize));
    ReportText(s, "ManufacturerID..........: %04X", info.ManufacturerId);
    ReportText(s, "DeviceID................: %04X", info.DeviceId);
}

int ReadParallelFlashInfo(SessionContext &s, uint32_t b, FlashInfo &info)
{
    int rc = Unlock(s, b, kAutoSelect);
    if (rc == ZP4_SUCCESS)
        rc = Read16(s, b, info.ManufacturerId);
    if (rc == ZP4_SUCCESS)
        rc = Read16(s, b + 2, info.DeviceId);
    // The part is still answering with its IDs; this puts it back to normal reads before the query
    // starts.
    if (rc == ZP4_SUCCESS)
        rc = Write16(s, b, kReadArray);
    if (rc == ZP4_SUCCESS)
        rc = Unlock(s, b, kCfiQuery);
    bool qry = false;
    if (rc == ZP4_SUCCESS)
        rc = ReadQry(s, b, qry);
    if (rc == ZP4_SUCCESS && !qry) {
        // Some parts take the query only without the unlock cycles.
        rc = Write16(s, b, kReadArray);
        if (rc == ZP4_SUCCESS)
            rc = Write16(s, b + kPlainCfiOffset, kCfiQuery);
        if (rc == ZP4_SUCCESS)
            rc = ReadQry(s, b, qry);
        if (rc == ZP4_SUCCESS && !qry) {
            // No answer to either form of the query is not an error: the IDs read above stay in
            // info, the sizes are left alone and the kind tells the caller.
            info.Kind = kFlashKindNoCfi;
            return Write16(s, b, kReadArray);
        }
    }
    if (rc != ZP4_SUCCESS)
        return rc;

    uint8_t cfi[kCfiMaxBytes] = {};
    // Each CFI byte is the low half of a 16-bit word, so byte k is read at offset 2 * k, for
    // example 0x27 at 0x4E.
    for (uint32_t k = kCfiFirstByte; k <= kCfiLastByte; ++k) {
        uint16_t w = 0;
        rc = Read16(s, b + 2 * k, w);
        if (rc != ZP4_SUCCESS)
            return rc;
        cfi[k] = static_cast<uint8_t>(w);
    }
    // The SST parts are known by their IDs; their erase regions are not read.
    const uint8_t regions = SstFlashSize(info.ManufacturerId, info.DeviceId) != 0 ? 0 : cfi[kCfiLastByte];
    // Two regions need 0x2D + 8 = 0x35 bytes, so bytes 0x2D .. 0x34 are read. With no regions the
    // bound equals the first index and nothing is read.
    for (size_t at = kCfiRegionFirstByte; at < CfiBytesNeeded(regions); ++at) {
        uint16_t w = 0;
        rc = Read16(s, b + kCfiRegionOffset + 2 * static_cast<uint32_t>(at - kCfiRegionFirstByte), w);
        if (rc != ZP4_SUCCESS)
            return rc;
        cfi[at] = static_cast<uint8_t>(w);
    }
    // The result needs no test: the buffer has room for 255 regions, the most a one-byte count can
    // name, so it cannot be too short.
    DecodeCfiQuery(cfi, sizeof cfi, info.ManufacturerId, info.DeviceId, info);
    if (info.EraseRegionCount == 0 && SstFlashSize(info.ManufacturerId, info.DeviceId) == 0)
        ReportText(s, "No erase blocking (bulk erase only)");
    LogSectorSizes(s, info);
    ReportText(s, "Flash size..............: %08lX bytes", static_cast<unsigned long>(info.FlashSize));
    // Ends query mode, so that later reads return the flash's contents again.
    return Write16(s, b, kReadArray);
}

} // namespace

// info has to come in with its default values, as the largest block count and sector size only
// grow from what is there. A false result for missing region bytes leaves the fields of the fixed
// part already filled.
bool DecodeCfiQuery(const uint8_t *cfi, size_t count, uint16_t manufacturer, uint16_t device, FlashInfo &info)
{
    if (cfi == nullptr || count <= kCfiLastByte)
        return false;
    info.Kind = kFlashKindCfi;
    info.ManufacturerId = manufacturer;
    info.DeviceId = device;
    std::copy(cfi + kCfiFirstByte, cfi + kCfiLastByte + 1, info.Cfi + kCfiFirstByte);
    info.PrimaryCommandSet = static_cast<uint16_t>(info.Cfi[0x13] | info.Cfi[0x14] << 8);
    info.DeviceSizeCode = info.Cfi[0x27];
    info.EraseRegionCount = info.Cfi[0x2C];

    // The listed SST parts return before the region length test, so a buffer that ends at byte
    // 0x2C is enough for them.
    const uint32_t sstSize = SstFlashSize(manufacturer, device);
    if (sstSize != 0) {
        info.FlashSize = sstSize;
        info.KnownFlashSize = info.FlashSize;
        info.MinSectorSize = kSstMinSector;
        info.MaxSectorSize = kSstMaxSector;
        info.SectorEraseCommand = kSstSectorEraseCommand;
        return true;
    }
    if (count < CfiBytesNeeded(info.EraseRegionCount))
        return false;
    for (uint32_t r = 0; r < info.EraseRegionCount; ++r) {
        const uint8_t *d = cfi + kCfiRegionFirstByte + 4 * r;
        // The count is stored less one and the size in units of 256 bytes: the bytes 7F 00 00 01
        // give 128 blocks of 0x10000 bytes.
        const uint32_t blocks = (d[1] * 256u + d[0]) + 1;
        const uint32_t blockSize = (d[3] * 256u + d[2]) * 256u;
        if (blocks > info.LargestEraseBlockCount)
            info.LargestEraseBlockCount = blocks;
        if (blockSize > info.MaxSectorSize)
            info.MaxSectorSize = blockSize;
        // The first region sets the minimum; against the default 0 no block size would ever be
        // smaller.
        if (r == 0 || blockSize < info.MinSectorSize)
            info.MinSectorSize = blockSize;
    }
    // A code beyond 31 cannot describe a flash on a 32-bit bus; it saturates.
    const uint8_t code = info.DeviceSizeCode < 1 ? 1 : info.DeviceSizeCode;
    // Code 21 gives 0x200000 bytes. The test for 32 also keeps the shift within the width of the
    // type.
    info.FlashSize = code >= 32 ? 0xFFFFFFFFu : (1u << code);
    info.KnownFlashSize = info.FlashSize;

    info.ChipEraseCommand = kDefaultChipEraseCommand;
    info.SectorEraseCommand = kDefaultSectorEraseCommand;
    const uint16_t m = manufacturer;
    // Command set 0x0002 takes 0x50 per sector unless the manufacturer ID is one of these four;
    // other cases keep 0x30.
    if (info.PrimaryCommandSet == 0x0002 && m != 0x20 && m != 0x4A && m != 0x7F && m != 0xC2)
        info.SectorEraseCommand = kAltSectorEraseCommand;
    return true;
}

void DecodeQspiInfo(const ProprietaryData &pd, uint32_t imageSize, FlashInfo &info)
{
    info.Kind = kFlashKindQspi;
    info.ManufacturerId = pd.Manufacturer();
    info.DeviceId = pd.DeviceId();
    info.MinSectorSize = info.MaxSectorSize = pd.SectorSize();
    // FlashSize is the range this run programs and KnownFlashSize the whole device: a 0x80000 byte
    // image on a flash of 0x800000 bytes gives those two values.
    info.FlashSize = imageSize;
    info.KnownFlashSize = pd.TotalSize();
    info.ChipEraseCommand = kDefaultChipEraseCommand;
    info.SectorEraseCommand = kDefaultSectorEraseCommand;
}

namespace
{

int ReadFlashInfoOf(SessionContext &s, uint32_t base, const hexfile::HexImage &image, FlashInfo &info)
{
    info.BaseAddress = base;
    const TargetTypeRow *type = TargetTypeFacts(s.Options.Target);
    // A type without a row is treated like one without memory and ends in the unsupported-target
    // result.
    switch (type != nullptr ? type->Memory : TargetMemory::None) {
    case TargetMemory::Internal:
        info.Kind = kFlashKindSc14480;
        info.MinSectorSize = info.MaxSectorSize = kSc14480SectorBytes;
        // The image size stands in for the flash size here; KnownFlashSize is not set, so its
        // default 0 goes on to mean "not known".
        info.FlashSize = image.Size;
        return ZP4_SUCCESS;
    case TargetMemory::Qspi: {
        ProprietaryData pd;
        const int rc = MailReadProprietaryData(s, &pd);
        if (rc != ZP4_SUCCESS)
            return rc;
        DecodeQspiInfo(pd, image.Size, info);
        ReportText(s, "ManufacturerID..........: %04X", pd.Manufacturer());
        ReportText(s, "DeviceID................: %04X", pd.DeviceId());
        ReportText(s, "Max Sector size.........: %08lX bytes", static_cast<unsigned long>(pd.SectorSize()));
        ReportText(s, "Flash size..............: %08lX bytes", static_cast<unsigned long>(pd.TotalSize()));
        s.Facts.FlashSize = pd.TotalSize(); // info.FlashSize is the programmed range
        return ZP4_SUCCESS;
    }
    case TargetMemory::Parallel:
        // RAM gets no command dialogue, as the unlock writes would only change its contents.
        if (s.Options.FlashMemoryIsRAM) {
            info.Kind = kFlashKindRam;
            info.MinSectorSize = info.MaxSectorSize = kRamSectorBytes;
            info.FlashSize = image.Size;
            return ZP4_SUCCESS;
        }
        return ReadParallelFlashInfo(s, base, info);
    case TargetMemory::None:
        break;
    }
    return ZP4_ERR_UNSUPPORTED_TARGET;
}

} // namespace

int ReadFlashInfo(SessionContext &s, uint32_t base, const hexfile::HexImage &image, FlashInfo &info)
{
    const int rc = ReadFlashInfoOf(s, base, image, info);
    if (rc != ZP4_SUCCESS)
        return rc;
    // Reached only on success, so a failed read does not mark the flash as known or replace the
    // size found earlier.
    s.Found.FlashSize = info.KnownFlashSize;
    TargetFacts &f = s.Facts;
    f.FlashKnown = true;
    f.FlashManufacturerId = info.ManufacturerId;
    f.FlashDeviceId = info.DeviceId;
    f.MinSectorSize = info.MinSectorSize;
    f.MaxSectorSize = info.MaxSectorSize;
    // For QSPI the facts already hold the device's total size, which info.FlashSize would replace
    // with the image size.
    if (info.Kind != kFlashKindQspi)
        f.FlashSize = info.FlashSize;
    return rc;
}
