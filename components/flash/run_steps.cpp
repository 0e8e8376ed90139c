#include "run_steps.h"

#include "checksum.h"
#include "error_codes.h"
#include "flash_info.h"
#include "hexfile.h"
#include "pcmails.h"
#include "program_image.h"
#include "session_report.h"

#include <cstdio>

namespace
{

// Reset registers of the BMC chips.
constexpr uint32_t kSwResetReg = 0xFF5004;
constexpr uint16_t kSwResetValue = 0x0080;
constexpr uint32_t kPowerOffReg = 0xFF4812;
constexpr uint32_t kResetProbeRegs[] = {0xFF5004, 0xFF540C, 0xFF4800};

bool ResettableBmc(uint32_t target)
{
    return target == SC14480_BMC || target == SC14450_EXT_FLASH_BMC || target == SC14441_EXT_QSPI_FLASH_BMC ||
           target == SC14452_EXT_FLASH_BMC;
}

} // namespace

int SessionImage(SessionContext &s, hexfile::HexImage &own, const hexfile::HexImage *&image)
{
    if (s.Options.SharedImage) {
        image = s.Options.SharedImage.get();
        return ZP4_SUCCESS;
    }
    image = &own;
    return hexfile::LoadHexImage(s.Options.IntelHexFileName, own);
}

int VerifyImage(SessionContext &s)
{
    hexfile::HexImage own;
    const hexfile::HexImage *loaded = nullptr;
    int rc = SessionImage(s, own, loaded);
    if (rc != ZP4_SUCCESS)
        return rc;
    const hexfile::HexImage &image = *loaded;
    rc = IdentifyAndConfigure(s, image.StartAddress, image.Size);
    if (rc != ZP4_SUCCESS)
        return rc;
    ReportEvent(s, BEGIN_CALC_CRC32_PROGRESS_EVENT);
    int result = ZP4_SUCCESS;
    size_t pos = 0;
    uint32_t offset = 0, length = 0;
    while (NextInUseRun(image, pos, offset, length)) {
        const uint32_t address = image.StartAddress + offset;
        const uint32_t local = checksum::crc32(image.Data.get() + offset, length);
        uint32_t target = 0;
        rc = MailCalcCrc32(s, address, length, &target);
        if (rc != ZP4_SUCCESS)
            return rc;
        if (local != target) {
            ReportText(s, "Address=%08lX Length=%08lX : %08lX != %08lX", static_cast<unsigned long>(address),
                       static_cast<unsigned long>(length), static_cast<unsigned long>(local),
                       static_cast<unsigned long>(target));
            result = ZP4_ERR_CRC32_DATA;
        }
    }
    ReportEvent(s, END_CALC_CRC32_PROGRESS_EVENT);
    ReportText(s, result == ZP4_SUCCESS ? "VERIFICATION OK" : "## VERIFICATION NOT OK ##");
    return result;
}

int ReadBack(SessionContext &s)
{
    ProgramOptions &o = s.Options;
    std::FILE *file = std::fopen(o.ReadBackBinFileName.c_str(), "wb");
    if (file == nullptr)
        return ZP4_ERR_CREATE_READ_BACK_FILE;
    int rc = ZP4_SUCCESS;
    if (o.ReadBackSize != 0) {
        rc = IdentifyAndConfigure(s, o.ReadBackStartAddress, o.ReadBackSize);
    } else {
        o.ReadBackStartAddress = o.HexFileStartAddress;
        o.ReadBackSize = o.HexFileSize;
    }
    if (rc == ZP4_SUCCESS)
        rc = RunPatchCode(s);
    if (rc == ZP4_SUCCESS) {
        ReportEvent(s, BEGIN_READ_BACK_PROGRSS_EVENT);
        const uint32_t start = o.ReadBackStartAddress;
        const uint64_t end = static_cast<uint64_t>(start) + o.ReadBackSize;
        uint16_t words[kReadBackChunkWords];
        uint8_t bytes[2 * kReadBackChunkWords];
        for (uint64_t a = start; a < end && rc == ZP4_SUCCESS; a += sizeof bytes) {
            rc = MailReadMem16(s, static_cast<uint32_t>(a), kReadBackChunkWords, words);
            if (rc != ZP4_SUCCESS)
                break;
            ReportProgress(s, READ_BACK_PROGRSS_EVENT, start, o.ReadBackSize, static_cast<uint32_t>(a));
            for (uint16_t i = 0; i < kReadBackChunkWords; ++i) {
                bytes[2 * i] = static_cast<uint8_t>(words[i]);
                bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
            }
            const size_t keep = static_cast<size_t>(std::min<uint64_t>(sizeof bytes, end - a));
            // A short write (disk full) would leave a file that looks complete but is not.
            if (std::fwrite(bytes, 1, keep, file) != keep)
                rc = ZP4_ERR_CREATE_READ_BACK_FILE;
        }
        if (rc == ZP4_SUCCESS) {
            ReportProgress(s, READ_BACK_PROGRSS_EVENT, start, o.ReadBackSize, static_cast<uint32_t>(end));
            ReportEvent(s, END_READ_BACK_PROGRSS_EVENT);
        }
    }
    if (std::fclose(file) != 0 && rc == ZP4_SUCCESS)
        rc = ZP4_ERR_CREATE_READ_BACK_FILE;
    return rc;
}

int ResetTarget(SessionContext &s)
{
    const ProgramOptions &o = s.Options;
    if (!ResettableBmc(o.Target))
        return ZP4_SUCCESS;
    const uint32_t mode = o.OptionalConfig.ResetMode & kResetModeMask;
    if (mode == DO_NOT_RESET_MODE)
        return ZP4_SUCCESS;
    if (o.FlashMemoryIsRAM)
        return MailJumpToAddr(s, o.HexFileStartAddress, kJumpToAddrTimeoutMs);
    for (uint32_t reg : kResetProbeRegs) {
        uint16_t value = 0;
        const int rc = MailReadMem16(s, reg, 1, &value);
        if (rc != ZP4_SUCCESS)
            return rc;
    }
    switch (mode) {
    case SW_RESET_MODE:
        return MailWriteBmcReg(s, kSwResetReg, kSwResetValue);
    case POWER_OFF_RESET_MODE: {
        uint16_t value = 0;
        const int rc = MailReadMem16(s, kPowerOffReg, 1, &value);
        if (rc != ZP4_SUCCESS)
            return rc;
        // The SC14441 has a second power bit beside bit 0.
        const uint16_t cleared = o.Target == SC14441_EXT_QSPI_FLASH_BMC ? 0x0003 : 0x0001;
        return MailWriteBmcReg(s, kPowerOffReg, static_cast<uint16_t>(value & ~cleared));
    }
    default:
        return MailJumpToAddr(s, o.HexFileStartAddress, kJumpToAddrTimeoutMs);
    }
}
